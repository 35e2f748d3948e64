// An immutable value shared between copies.
//
// `Shared<T>` holds a `T` that never changes once built; copies share it, so
// copying costs a reference count rather than the value's strings and lists.
// It suits values repeated across hundreds of thousands of records, such as a
// launch's kernel specialization, which every launch of a phase has in common.
// It always holds a value (a default one when default-constructed), converts
// from and to `const T&`, compares by value (pointer equality first), and
// renders as the value itself. Building one allocates once; copying and
// destroying do not allocate.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace vorn {

template <class T>
class Shared {
 public:
  Shared() : value_(std::make_shared<const T>()) {}
  // NOLINTBEGIN(google-explicit-constructor): a value converts to its shared form.
  Shared(const T& value) : value_(std::make_shared<const T>(value)) {}
  Shared(T&& value) : value_(std::make_shared<const T>(std::move(value))) {}
  operator const T&() const { return *value_; }
  // NOLINTEND(google-explicit-constructor)

  const T& get() const { return *value_; }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_.get(); }
  // Whether both share one value (equal without comparing).
  bool shares_with(const Shared& other) const { return value_ == other.value_; }

  bool operator==(const Shared& other) const {
    return value_ == other.value_ || *value_ == *other.value_;
  }

 private:
  std::shared_ptr<const T> value_;  // never null
};

template <class T>
void render_debug(std::string& out, const Shared<T>& shared) {
  render_debug(out, *shared);
}

}  // namespace vorn
