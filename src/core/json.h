#pragma once
// JSON helpers over nlohmann::json. Member order matters in what the shell writes,
// so records are built as ordered_json.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace lumetra {

using Json = nlohmann::ordered_json;

// Compact JSON text; text from outside may hold invalid UTF-8, which becomes U+FFFD.
std::string dumpJson(const Json& j);
// Two-space indented, as the stored files are written.
std::string dumpJsonIndented(const Json& j);
// Parses without throwing; nothing when the text isn't JSON.
std::optional<nlohmann::json> parseJson(std::string_view text);

// Parses, or the reading error: "json: " and the parser's own message ("parse error at
// line 1, column 2: ...").
Result<nlohmann::json> readJson(std::string_view text);
// The reading error of a value of another type than its place takes:
// "json: cannot decode <number|string|object|...> into <into>".
Error cannotDecode(const nlohmann::json& value, std::string_view into);

// A number in its shortest decimal form: 1200 rather than 1200.0, 1000.7 as it is.
Json jsonNumber(double v);

// The member of an object whose name equals `key` without regard to ASCII letter
// case (an exact match wins); null when there is none or `obj` isn't an object.
const nlohmann::json* findMemberNoCase(const nlohmann::json& obj, std::string_view key);

// Readers that leave `out` unchanged when the member is missing or of another type.
void readString(const nlohmann::json& obj, std::string_view key, std::string& out);
void readBool(const nlohmann::json& obj, std::string_view key, bool& out);

}  // namespace lumetra
