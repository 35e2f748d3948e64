// Debug rendering shared by every library.
//
// Every public type renders in record form, `Name { field: value, ... }`, with
// its fields in declared order; unit variants render as their bare name. A type
// opts in by declaring `void render_debug(std::string&, const T&)` in its own
// namespace, usually written with `DebugRecord`. Lists render as `[a, b]`,
// ordered maps as `{k: v}`, optionals as `Some(x)` / `None`, text quoted.
// `PrintTo` makes GoogleTest print any such type with the same rendering.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace vorn {

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void render_debug(std::string& out,
                                                                             T value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}
inline void render_debug(std::string& out, bool value) {
  out += value ? "true" : "false";
}
inline void render_debug(std::string& out, float value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}
inline void render_debug(std::string& out, double value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}
void render_debug(std::string& out, std::string_view value);
inline void render_debug(std::string& out, const std::string& value) {
  render_debug(out, std::string_view(value));
}
inline void render_debug(std::string& out, const char* value) {
  render_debug(out, std::string_view(value));
}

// Lists: vectors, arrays, small inline lists; any contiguous sequence that is
// not text.
template <class R>
concept DebugListLike = std::ranges::contiguous_range<R> && std::ranges::sized_range<R> &&
    !std::convertible_to<const R&, std::string_view>;

template <DebugListLike R>
void render_debug(std::string& out, const R& values);
template <class T>
void render_debug(std::string& out, const std::optional<T>& value);
template <class K, class V, class C, class A>
void render_debug(std::string& out, const std::map<K, V, C, A>& values);
template <class... Ts>
void render_debug(std::string& out, const std::variant<Ts...>& value);

template <DebugListLike R>
void render_debug(std::string& out, const R& values) {
  out += '[';
  bool first = true;
  for (const auto& v : values) {
    if (!first)
      out += ", ";
    first = false;
    render_debug(out, v);
  }
  out += ']';
}

template <class T>
void render_debug(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  render_debug(out, *value);
  out += ')';
}

template <class K, class V, class C, class A>
void render_debug(std::string& out, const std::map<K, V, C, A>& values) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : values) {
    if (!first)
      out += ", ";
    first = false;
    render_debug(out, k);
    out += ": ";
    render_debug(out, v);
  }
  out += '}';
}

template <class... Ts>
void render_debug(std::string& out, const std::variant<Ts...>& value) {
  std::visit([&out](const auto& v) { render_debug(out, v); }, value);
}

// Writes `Name { a: 1, b: 2 }`, or just `Name` when no field is added.
class DebugRecord {
 public:
  DebugRecord(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  DebugRecord(const DebugRecord&) = delete;
  DebugRecord& operator=(const DebugRecord&) = delete;
  ~DebugRecord() {
    if (fields_ > 0)
      out_ += " }";
  }

  template <class T>
  DebugRecord& field(std::string_view name, const T& value) {
    out_ += fields_++ == 0 ? " { " : ", ";
    out_ += name;
    out_ += ": ";
    render_debug(out_, value);
    return *this;
  }

 private:
  std::string& out_;
  int fields_ = 0;
};

// Writes `Name(payload)`, the form of newtypes and of variants with one payload.
template <class T>
void render_debug_tuple(std::string& out, std::string_view name, const T& payload) {
  out += name;
  out += '(';
  render_debug(out, payload);
  out += ')';
}

template <class T>
concept DebugRenderable = requires(std::string& out, const T& value) {
  render_debug(out, value);
};

template <DebugRenderable T>
std::string debug_string(const T& value) {
  std::string out;
  render_debug(out, value);
  return out;
}

// GoogleTest finds this through argument-dependent lookup for types of this
// namespace, so failing expectations print the debug rendering.
template <class T>
requires(DebugRenderable<T>&& std::is_class_v<T>) void PrintTo(const T& value, std::ostream* os) {
  *os << debug_string(value);
}

}  // namespace vorn
