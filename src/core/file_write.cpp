#include "core/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumetra {

namespace {

// Opens `tmp` as a new file of `mode` (less the process's mask), made here and now. What
// a killed write left under that name, or anything else found there (a file of another
// mode, a link, a second name of some other file), is removed first, never opened: so the
// store's file has the store's mode, and nothing is written through to another file.
int createFresh(const std::string& tmp, mode_t mode) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

Result<> makeFolders(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), mode) == 0) continue;
    const int err = errno;
    if (err == EEXIST) {
      struct stat st{};
      if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return fail("mkdir " + cur.string() + ": not a directory");
    }
    return fail("mkdir " + cur.string() + ": " + errnoText(err));
  }
  return {};
}

Result<> writeAll(int fd, std::string_view content, const std::string& name) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + name + ": " + errnoText(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<> writeFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t dirMode,
                         mode_t fileMode) {
  if (auto r = makeFolders(path.parent_path(), dirMode); !r) return r;
  const std::string tmp = path.string() + ".tmp";
  const int fd = createFresh(tmp, fileMode);
  if (fd < 0) return fail("open " + tmp + ": " + errnoText(errno));
  if (auto r = writeAll(fd, content, tmp); !r) {
    ::close(fd);
    return r;
  }
  // On disk before the rename, so a power cut can't leave an empty file in its place.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("sync " + tmp + ": " + errnoText(err));
  }
  if (::close(fd) != 0) return fail("close " + tmp + ": " + errnoText(errno));
  return renameDurably(tmp, path, tmp);
}

Result<> renameDurably(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& name) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail("rename " + name + ": " + errnoText(errno));
  // The rename itself is made durable by syncing the folder.
  const int dfd = ::open(to.parent_path().empty() ? "." : to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace lumetra
