// What can be known of a serial device without opening it, and who else has
// it open.
//
// A tty's open raises DTR and RTS (and a module reset wired to one of them
// may fire), so the check before an update and `--check` never open it: they
// stat the path, look the device number up among the kernel's tty drivers
// (/proc/tty/drivers; /sys/dev/char as a second source), and ask access()
// for read and write with the effective ids, as the open would be judged.
//
// Holders: every process's /proc/PID/fd is read, as fuser does, for a link to
// the same device node: the same device number on the same filesystem. Ptys
// of different devpts instances (a container's, a chroot's) share numbers
// 136:N, so the number alone would name another instance's user of its own
// pty N; each instance is a filesystem of its own, which tells them apart. A process whose fd folder this user cannot read
// is not seen, and is no refusal: the open's flock and TIOCEXCL still keep
// such a holder and this program apart where they can. For a pty slave, the
// process that holds its master (the ptmx fd whose fdinfo names the slave's
// index) is the line's far end, as the hardware is a UART's, and no holder: a
// terminal emulator, socat's pty or the simulated handheld, which keeps a
// slave descriptor of its own open so that its master never hangs up.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/errors.h"
#include "platform/linux/linux_devices.h"

namespace platform::linuxdev {
namespace {

// Unix98 pty slaves: major 136, the pty's index as the minor.
constexpr unsigned kPtySlaveMajor = 136;
// /dev/ptmx (and each devpts instance's ptmx): 5, 2.
constexpr unsigned kPtmxMajor = 5;
constexpr unsigned kPtmxMinor = 2;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

bool AllDigits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

// The pty index a ptmx descriptor serves ("tty-index:" in its fdinfo); none
// when the kernel does not say.
std::optional<unsigned long> PtyIndexOf(const std::string& pid, const char* fd) {
  std::ifstream info("/proc/" + pid + "/fdinfo/" + fd);
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("tty-index:", 0) != 0) continue;
    try {
      return std::stoul(line.substr(10));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string CommandOf(const std::string& pid) {
  std::ifstream comm("/proc/" + pid + "/comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? std::string("a process") : name;
}

// Whether `pid` has the device open, and whether it holds the master of the
// pty `ptyIndex` (then it is the line's far end).
struct FdScan {
  bool holds = false;
  bool farEnd = false;
};

FdScan ScanProcess(const std::string& pid, const struct stat& node, std::optional<unsigned long> ptyIndex) {
  FdScan scan;
  const std::string folder = "/proc/" + pid + "/fd";
  Dir fds(::opendir(folder.c_str()));
  if (!fds) return scan;  // gone, or another user's: not seen
  while (const dirent* entry = ::readdir(fds.get())) {
    if (!AllDigits(entry->d_name)) continue;
    const std::string link = folder + "/" + entry->d_name;
    // Sockets, pipes and anonymous inodes read as "socket:[...]" and the like:
    // only a path can be a device, so only those are looked at further.
    char target[8];
    if (::readlink(link.c_str(), target, sizeof target) <= 0 || target[0] != '/') continue;
    struct stat st {};
    if (::stat(link.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    if (st.st_rdev == node.st_rdev && st.st_dev == node.st_dev) {
      scan.holds = true;
    } else if (ptyIndex && major(st.st_rdev) == kPtmxMajor && minor(st.st_rdev) == kPtmxMinor) {
      // A master whose index the kernel does not tell may be this pty's: its
      // holder is then not taken for another user of the line.
      const std::optional<unsigned long> index = PtyIndexOf(pid, entry->d_name);
      if (!index || *index == *ptyIndex) scan.farEnd = true;
    }
  }
  return scan;
}

}  // namespace

// Whether the kernel has a tty driver for `device` (/proc/tty/drivers: name,
// node, major, minors "a" or "a-b", type); none when that cannot be read.
std::optional<bool> TtyDriverFor(dev_t device) {
  std::ifstream drivers("/proc/tty/drivers");
  if (drivers) {
    std::string line;
    while (std::getline(drivers, line)) {
      std::istringstream fields(line);
      std::string name, node, minors;
      unsigned long majorNumber = 0;
      if (!(fields >> name >> node >> majorNumber >> minors)) continue;
      if (majorNumber != major(device)) continue;
      unsigned long low = 0, high = 0;
      const auto dash = minors.find('-');
      try {
        low = std::stoul(minors.substr(0, dash));
        high = dash == std::string::npos ? low : std::stoul(minors.substr(dash + 1));
      } catch (const std::exception&) {
        continue;
      }
      if (minor(device) >= low && minor(device) <= high) return true;
    }
    return false;
  }
  char link[256];
  const std::string sys =
      "/sys/dev/char/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) + "/subsystem";
  const ssize_t n = ::readlink(sys.c_str(), link, sizeof link - 1);
  if (n <= 0) return std::nullopt;
  link[n] = '\0';
  const std::string subsystem(link);
  return subsystem.size() >= 4 && subsystem.compare(subsystem.size() - 4, 4, "/tty") == 0;
}

namespace {

// The reason of a failed stat or access, traced with its call and told, as a
// failed open is, without it: the check stands for the open.
DWORD FailedLikeAnOpen(const std::wstring& name, const std::string& path, const char* call, int err) {
  const DWORD code = DeviceErrorFromErrno(name, path, call, err);
  NoteDeviceFailure(path + ": " + std::generic_category().message(err));
  return code;
}

}  // namespace

const char* FileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISCHR(mode)) return "a character device that is no tty";
  return "not a device";
}

std::string PortHolders(const struct stat& node) {
  std::optional<unsigned long> ptyIndex;
  if (major(node.st_rdev) == kPtySlaveMajor) ptyIndex = minor(node.st_rdev);
  Dir proc(::opendir("/proc"));
  if (!proc) return {};
  const std::string self = std::to_string(::getpid());
  std::string holders;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (!AllDigits(entry->d_name)) continue;
    const std::string pid = entry->d_name;
    const FdScan scan = ScanProcess(pid, node, ptyIndex);
    if (!scan.holds || scan.farEnd) continue;
    if (!holders.empty()) holders += ", ";
    holders += CommandOf(pid) + " (pid " + pid + (pid == self ? ", this copy" : "") + ")";
  }
  return holders;
}

DWORD CheckSerialPath(const std::wstring& name, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FailedLikeAnOpen(name, path, "stat", errno);
  const std::optional<bool> tty = S_ISCHR(st.st_mode) ? TtyDriverFor(st.st_rdev) : std::optional<bool>(false);
  if (tty && !*tty)
    return DeviceRefused(name, path + ": not a terminal (" + FileKind(st.st_mode) + ")", ERROR_INVALID_FUNCTION);
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
    return FailedLikeAnOpen(name, path, "access", errno);
  return ERROR_SUCCESS;
}

}  // namespace platform::linuxdev
