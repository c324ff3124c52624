#pragma once
// Writing a small file so that it is always whole: into path + ".tmp", flushed to disk,
// then renamed over the path.
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"
#include "core/error_text.h"

namespace lumetra {

// Creates the folder of `path` with every missing parent (mode `dirMode`; an existing
// folder is left as it is), then writes `content` durably with mode `fileMode` (less the
// process's mask). The temporary file is always created anew: one found there is removed.
Result<> writeFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t dirMode,
                         mode_t fileMode);

// Renames `from` over `to` and syncs their folder, so that the new name survives a power
// cut as the content does; `name` names the file in the error. A folder that can't be
// opened for the sync is not an error: the rename has been made.
Result<> renameDurably(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& name);

// Writes all of `content` to the open file `fd`; `name` names the file in the error.
Result<> writeAll(int fd, std::string_view content, const std::string& name);

// Creates the folder and every missing parent with `mode` (less the process's mask).
Result<> makeFolders(const std::filesystem::path& dir, mode_t mode);

}  // namespace lumetra
