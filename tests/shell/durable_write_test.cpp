// Both ways of writing a file whole make the new name durable: after the rename, the
// folder that holds it is synced. The program's calls to fsync come here first.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/file_write.h"
#include "shell/save.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

struct Synced {
  dev_t dev;
  ino_t ino;
  bool folder;
};

std::mutex syncedLock;
std::vector<Synced> synced;

}  // namespace

extern "C" int fsync(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) == 0) {
    const std::lock_guard lock(syncedLock);
    synced.push_back({st.st_dev, st.st_ino, S_ISDIR(st.st_mode)});
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

bool folderSynced(const std::filesystem::path& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return false;
  const std::lock_guard lock(syncedLock);
  for (const Synced& s : synced) {
    if (s.folder && s.dev == st.st_dev && s.ino == st.st_ino) return true;
  }
  return false;
}

}  // namespace

TEST(DurableWrite, TheFolderIsSyncedAfterTheRename) {
  struct Row {
    const char* writer;
    std::function<lumetra::Result<>(const std::filesystem::path&)> write;
  };
  const Row rows[] = {
      {"writeFileAtomic", [](const std::filesystem::path& p) { return lumetra::writeFileAtomic(p, "text", 0700, 0600); }},
      {"the save", [](const std::filesystem::path& p) { return lumetra::writeWhole(p, "text"); }},
  };
  for (const Row& r : rows) {
    const lumetra::test::TempDir dir;
    const std::filesystem::path folder = dir.path() / "in";
    std::filesystem::create_directories(folder);
    {
      const std::lock_guard lock(syncedLock);
      synced.clear();
    }
    const auto written = r.write(folder / "notes.md");
    ASSERT_TRUE(written) << r.writer << ": " << written.error().text;
    EXPECT_EQ(lumetra::test::readFile(folder / "notes.md"), "text") << r.writer;
    EXPECT_TRUE(folderSynced(folder)) << r.writer;
  }
}
