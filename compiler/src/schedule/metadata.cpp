#include "vorn/schedule/metadata.hpp"

namespace vorn {

Metadata::Metadata(std::initializer_list<value_type> entries) {
  entries_.reserve(entries.size());
  for (const auto& [k, v] : entries)
    insert_or_assign(k, v);
}

std::vector<Metadata::value_type>::iterator Metadata::lower_bound(std::string_view key) {
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const value_type& e, std::string_view k) { return e.first < k; });
}

void Metadata::insert_or_assign(std::string key, std::string value) {
  auto it = lower_bound(key);
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  entries_.insert(it, value_type{std::move(key), std::move(value)});
}

const std::string* Metadata::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const value_type& e, std::string_view k) { return e.first < k; });
  if (it != entries_.end() && it->first == key)
    return &it->second;
  return nullptr;
}

bool Metadata::erase(std::string_view key) {
  auto it = lower_bound(key);
  if (it == entries_.end() || it->first != key)
    return false;
  entries_.erase(it);
  return true;
}

void render_debug(std::string& out, const Metadata& metadata) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : metadata) {
    if (!first)
      out += ", ";
    first = false;
    render_debug(out, k);
    out += ": ";
    render_debug(out, v);
  }
  out += '}';
}

}  // namespace vorn
