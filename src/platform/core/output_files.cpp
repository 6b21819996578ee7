// See output_files.h.
#include "platform/core/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {
namespace {

// The file `name` names, following links; none when it does not exist.
std::optional<struct stat> StatOf(const std::filesystem::path& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool InSharedFolder(const std::string& name) {
  std::filesystem::path folder = std::filesystem::path(name).parent_path();
  if (folder.empty()) folder = ".";
  const auto st = StatOf(folder);
  return st && (st->st_mode & (S_ISVTX | S_IWOTH)) != 0;
}

std::string OutputFileProblem(const std::string& output, const RunFiles& files) {
  if (output == "-") return {};
  const auto out = StatOf(output);
  if (out && (S_ISCHR(out->st_mode) || S_ISBLK(out->st_mode))) return output + ": a device, not a file to write";
  if (out && !files.settingsFile.empty()) {
    if (const auto settings = StatOf(files.settingsFile); settings && SameFile(*out, *settings))
      return output + ": the platform settings file, which the run reads";
  }
  if (files.images) {
    // Any file of the image folder: the images, their manifest and signature.
    const auto folder = StatOf(*files.images);
    std::filesystem::path parent = std::filesystem::path(output).parent_path();
    if (parent.empty()) parent = ".";
    if (const auto outFolder = StatOf(parent); folder && outFolder && SameFile(*folder, *outFolder))
      return output + ": in the image folder " + files.images->string() + ", which the run reads";
  }
  for (const std::string& other : files.outputs) {
    if (other == "-" || other.empty()) continue;
    const auto o = StatOf(other);
    if (other == output || (out && o && SameFile(*out, *o))) return output + ": also named for another output";
  }
  return {};
}

int OpenOutputFile(const std::string& name, int flags, int mode) {
  flags |= O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (InSharedFolder(name)) flags |= O_NOFOLLOW;
  const bool truncate = (flags & O_TRUNC) != 0;
  // Opened without O_TRUNC first: whose file it is decides whether it may be cut.
  const int fd = ::open(name.c_str(), flags & ~O_TRUNC, mode);
  if (fd < 0 || !truncate) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  if (S_ISREG(st.st_mode)) {
    if (st.st_uid != ::geteuid()) {
      ::close(fd);
      errno = EPERM;
      return -1;
    }
    if (::ftruncate(fd, 0) != 0) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
  }
  return fd;
}

}  // namespace platform
