#pragma once
// Page files built into the program (generated at build time by page_bundle.cmake).
#include <cstddef>
#include <string_view>

namespace lumetra {

struct PageFile {
  const char* path;  // "/index.html" for a served file; a name for an injected script
  const char* type;  // the Content-Type it is served with; empty for scripts
  const unsigned char* data;  // followed by a zero byte
  std::size_t size;           // without that zero byte

  std::string_view text() const { return {reinterpret_cast<const char*>(data), size}; }
};

struct PageBundle {
  const PageFile* files;  // served at the page's origin
  std::size_t fileCount;
  const PageFile* scripts;  // injected into the page's script world after the bridge, in order
  std::size_t scriptCount;
};

}  // namespace lumetra

namespace lumetra {

// The window's own page (lumetra_shell_page).
extern const PageBundle kShellPage;

}  // namespace lumetra
