#include "core/json.h"
#include "core/json_integer.h"
#include "core/utf8.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <strings.h>

namespace lumetra {

std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string dumpJsonIndented(const Json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<nlohmann::json> parseJson(std::string_view text) {
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

Result<nlohmann::json> readJson(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ...": the part after the tag. The
    // parser quotes the bytes it read last, which need not be UTF-8; the text goes to the
    // user as it is, so those bytes are made valid.
    std::string what = e.what();
    if (const auto pos = what.find("] "); what.starts_with("[json.exception.") && pos != std::string::npos)
      what.erase(0, pos + 2);
    return fail("json: " + utf8Repair(what));
  }
}

Error cannotDecode(const nlohmann::json& value, std::string_view into) {
  const std::string type = value.is_number() ? std::string("number") : std::string(value.type_name());
  return Error("json: cannot decode " + type + " into " + std::string(into));
}

Json jsonNumber(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) return Json(static_cast<std::int64_t>(v));
  return Json(v);
}

const nlohmann::json* findMemberNoCase(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) return &it.value();
  }
  return nullptr;
}

void readString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  if (!obj.is_object()) return;
  if (auto it = obj.find(key); it != obj.end() && it->is_string()) out = it->get<std::string>();
}

void readBool(const nlohmann::json& obj, std::string_view key, bool& out) {
  if (!obj.is_object()) return;
  if (auto it = obj.find(key); it != obj.end() && it->is_boolean()) out = it->get<bool>();
}

std::optional<long long> readInteger(const nlohmann::json& obj, std::string_view key, IntegerRange range) {
  const nlohmann::json* v = findMemberNoCase(obj, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const std::uint64_t n = v->get<std::uint64_t>();
    if (range.most < 0 || n > static_cast<std::uint64_t>(range.most)) return range.most;
    return std::max(static_cast<long long>(n), range.least);
  }
  return std::clamp(v->get<long long>(), range.least, range.most);
}

}  // namespace lumetra
