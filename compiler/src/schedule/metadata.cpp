#include "vorn/schedule/metadata.hpp"

namespace vorn {

namespace {

const std::vector<Metadata::value_type>& empty_entries() {
  static const std::vector<Metadata::value_type> none;
  return none;
}

template <class Entries>
auto lower_bound_in(Entries& entries, std::string_view key) {
  return std::lower_bound(
      entries.begin(), entries.end(), key,
      [](const Metadata::value_type& e, std::string_view k) { return e.first < k; });
}

}  // namespace

Metadata::Metadata(std::initializer_list<value_type> entries) {
  reserve(entries.size());
  for (const auto& [k, v] : entries) insert_or_assign(k, v);
}

const std::vector<Metadata::value_type>& Metadata::entries() const {
  return entries_ ? *entries_ : empty_entries();
}

std::vector<Metadata::value_type>& Metadata::own() {
  if (!entries_) {
    entries_ = std::make_shared<std::vector<value_type>>();
  } else if (entries_.use_count() > 1) {
    entries_ = std::make_shared<std::vector<value_type>>(*entries_);
  }
  return *entries_;
}

void Metadata::insert_or_assign(std::string key, std::string value) {
  auto& entries = own();
  auto it = lower_bound_in(entries, key);
  if (it != entries.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  entries.insert(it, value_type{std::move(key), std::move(value)});
}

const std::string* Metadata::find(std::string_view key) const {
  const auto& entries = this->entries();
  auto it = lower_bound_in(entries, key);
  if (it != entries.end() && it->first == key) return &it->second;
  return nullptr;
}

bool Metadata::erase(std::string_view key) {
  if (find(key) == nullptr) return false;
  auto& entries = own();
  entries.erase(lower_bound_in(entries, key));
  return true;
}

void render_debug(std::string& out, const Metadata& metadata) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : metadata) {
    if (!first) out += ", ";
    first = false;
    render_debug(out, k);
    out += ": ";
    render_debug(out, v);
  }
  out += '}';
}

}  // namespace vorn
