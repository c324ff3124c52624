#pragma once
// The standard reason phrases of HTTP status codes.
#include <string_view>

namespace lumetra {

// The standard reason phrase for a status code ("Not Found"); empty when unknown.
std::string_view reasonPhrase(int code);

}  // namespace lumetra
