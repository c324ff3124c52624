#pragma once
// Small rules for ASCII text: letter case, the blanks at a text's ends, %-escapes. Every
// rule works on bytes and leaves each byte outside ASCII as it is, whatever the locale.
#include <string>
#include <string_view>

namespace lumetra {

// "A" to "Z" become "a" to "z"; every other byte stays as it is.
std::string asciiLower(std::string_view s);

// Whether `s` begins with `prefix`, ASCII letters compared without regard to case.
bool startsWithNoCase(std::string_view s, std::string_view prefix);

// Without the spaces, tabs, carriage returns and line feeds at either end.
std::string_view trimBlanks(std::string_view s);

// Each "%XY" (two hexadecimal digits, either case) becomes the byte 0xXY; a "%" not
// followed by two such digits stays as it is. With `plusIsSpace` (a form's or a query's
// text), a "+" is a space; "%2B" is always a "+".
std::string percentDecode(std::string_view s, bool plusIsSpace = false);

}  // namespace lumetra
