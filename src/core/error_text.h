#pragma once
// The one rule for putting a system's or a library's message after a colon in one of our
// error texts ("open /x/y: permission denied").
#include <string>
#include <string_view>

namespace lumetra {

// The message as a phrase: the line ends, full stops and spaces at its end dropped, and its
// first letter lower-cased when it is a capital that doesn't begin an abbreviation (a
// capital followed by another capital, "SSL connect error", stays as it is).
std::string asPhrase(std::string_view message);

// The system's text for an errno value, as a phrase: "permission denied".
std::string errnoText(int err);

}  // namespace lumetra
