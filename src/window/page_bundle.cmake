# Turns a list of files into a C++ source of byte arrays: a PageBundle named SYMBOL.
#   cmake -DOUT=out.cpp -DSYMBOL=kShellPage -DMANIFEST=manifest.txt -P page_bundle.cmake
# Each manifest line is "file|/served/path|content type|source" or "script|name|source".
file(STRINGS "${MANIFEST}" lines)
set(arrays "")
set(files "")
set(scripts "")
set(n 0)
foreach(line IN LISTS lines)
  string(REPLACE "|" ";" parts "${line}")
  list(GET parts 0 kind)
  if(kind STREQUAL "file")
    list(GET parts 1 path)
    list(GET parts 2 type)
    list(GET parts 3 source)
  else()
    list(GET parts 1 path)
    set(type "")
    list(GET parts 2 source)
  endif()
  file(READ "${source}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char d${n}[] = {${bytes}0x00};\n")
  set(entry "  {\"${path}\", \"${type}\", d${n}, ${size}},\n")
  if(kind STREQUAL "file")
    string(APPEND files "${entry}")
  else()
    string(APPEND scripts "${entry}")
  endif()
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the page's files; do not edit.
#include \"window/page_bundle.h\"

namespace lumetra {
namespace {
${arrays}
const PageFile files[] = {
${files}  {nullptr, nullptr, nullptr, 0},
};
const PageFile scripts[] = {
${scripts}  {nullptr, nullptr, nullptr, 0},
};
}  // namespace

extern const PageBundle ${SYMBOL};
const PageBundle ${SYMBOL} = {files, sizeof files / sizeof files[0] - 1, scripts, sizeof scripts / sizeof scripts[0] - 1};

}  // namespace lumetra
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
