#include <strings.h>

#include <algorithm>

#include "core/http.h"

namespace lumetra {

namespace {
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : list) {
    if (sameName(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(list.begin(), list.end(), [&](const auto& kv) { return sameName(kv.first, name); });
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  list.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(list, [&](const auto& kv) { return sameName(kv.first, name); });
}

}  // namespace lumetra
