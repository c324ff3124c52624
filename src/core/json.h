#pragma once
// JSON helpers over nlohmann::json. Member order matters in what the shell writes,
// so records are built as ordered_json.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumetra {

using Json = nlohmann::ordered_json;

// Compact JSON text; text from outside may hold invalid UTF-8, which becomes U+FFFD.
std::string dumpJson(const Json& j);
// Two-space indented, as the stored files are written.
std::string dumpJsonIndented(const Json& j);
// Parses without throwing; nothing when the text isn't JSON.
std::optional<nlohmann::json> parseJson(std::string_view text);

// A number in its shortest decimal form: 1200 rather than 1200.0, 1000.7 as it is.
Json jsonNumber(double v);

// The member of an object whose name equals `key` without regard to ASCII letter
// case (an exact match wins); null when there is none or `obj` isn't an object.
const nlohmann::json* findMemberNoCase(const nlohmann::json& obj, std::string_view key);

// Readers that leave `out` unchanged when the member is missing or of another type.
void readString(const nlohmann::json& obj, std::string_view key, std::string& out);
void readBool(const nlohmann::json& obj, std::string_view key, bool& out);

}  // namespace lumetra
