// The AC-line state from the kernel's power-supply class: a directory of
// supplies (settings.powerSupplyDir), each a directory with `type` and
// `online`. AC is online when a supply of type Mains or USB (the handheld's
// charger) reads online 1. A directory that does not exist or cannot be read
// makes the call fail (last error ENOENT -> 2, EACCES -> 5): the caller then
// treats AC as not online. A supply whose files cannot be read counts as offline.
// A Battery supply's `capacity` and `status` fill the battery fields.
//
// The check runs once a second on the user-interface thread, so every
// attribute is opened without blocking, must be a regular file (as sysfs
// attributes are: a FIFO or a device standing in for one counts as unreadable)
// and is read with one read of at most kMaxAttribute bytes.
//
// The record is kept between calls (the platform's cached values) for as long
// as nothing can have changed it, so that an idle check costs one non-blocking
// read instead of a directory walk:
// - on a plain directory (the simulator's, the tests'), an inotify instance
//   watches the supply directory and each supply in it: a file written in place
//   or renamed into place, a supply added, removed or renamed, a change of
//   mode, and the directory itself going all mark the record stale;
// - on sysfs, whose attributes change without any inotify event, a netlink
//   socket hears the kernel's uevents: a power_supply uevent (a supply added,
//   removed or changed: drivers send KOBJ_CHANGE when a value changes) marks it
//   stale.
// The watches are made before the read whose result they guard, so a change
// during the read is seen at the next call. Anything in doubt means a fresh
// read: a watch that cannot be made (no inotify instance, no permission, a
// file system whose changes inotify does not see, a namespace the kernel sends
// no uevents to), an attribute that is a symbolic link or has other links (its
// changes would come through another directory), an event queue that
// overflowed, an error of the check, a failed read. A kept record is read
// afresh at the latest after kMaxAgeSysfs or kMaxAgePlain, for what no watch
// can see (a driver that sends no uevent, an ancestor of the directory
// renamed), and a call that asks for an update (GetSystemPowerStatusEx2's
// `update`) always reads.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/netlink.h>
#include <linux/nsfs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/backend.h"
#include "platform/core/settings.h"
#include "platform/core/unique_fd.h"
#include "platform/errors.h"
#include "platform/linux/power_cache.h"

namespace platform::backend {
namespace {

constexpr std::size_t kMaxAttribute = 4096;
// How long a kept record stands at most: on sysfs, for a driver that sends no
// uevent; on a plain directory, whose watches see every change made in it, for
// an ancestor of it renamed or replaced (the path then names another directory).
constexpr auto kMaxAgeSysfs = std::chrono::seconds(10);
constexpr auto kMaxAgePlain = std::chrono::seconds(60);

// How far the result of one read can be kept.
struct Keep {
  bool watchable = true;  // every part of it is covered by a watch
  bool plain = false;     // some of it is on a file system inotify covers
  bool sysfs = false;     // some of it is on sysfs: only uevents tell of changes
};

// A file system whose changes inotify reports (local ones: a change can only
// come through the kernel's own file operations).
bool InotifySees(decltype(statfs::f_type) type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC: return true;
    default: return false;
  }
}

void NoteFileSystem(bool known, decltype(statfs::f_type) type, Keep& keep) {
  if (!known) {
    keep.watchable = false;
  } else if (type == SYSFS_MAGIC) {
    keep.sysfs = true;
  } else if (InotifySees(type)) {
    keep.plain = true;
  } else {
    keep.watchable = false;
  }
}

// The attribute's first word; empty when it cannot be read.
std::string ReadWord(const std::string& file, Keep& keep) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Valid() && errno == ELOOP) {
    // A symbolic link: what it points at changes without an event here.
    keep.watchable = false;
    fd.Reset(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  }
  if (!fd.Valid()) return {};
  char buffer[kMaxAttribute];
  ssize_t n = -1;
  struct stat st {};
  if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_nlink != 1) keep.watchable = false;  // it may be written through another directory
    struct statfs fs {};
    const bool known = ::fstatfs(fd.Get(), &fs) == 0;
    NoteFileSystem(known, fs.f_type, keep);
    do n = ::read(fd.Get(), buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
  }
  fd.Reset();
  if (n <= 0) return {};
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  const auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t begin = 0;
  while (begin < text.size() && isSpace(text[begin])) ++begin;
  std::size_t end = begin;
  while (end < text.size() && !isSpace(text[end])) ++end;
  return std::string(text.substr(begin, end - begin));
}

constexpr BYTE kBatteryHigh = 1, kBatteryLow = 2, kBatteryCritical = 4, kBatteryCharging = 8, kNoBattery = 128,
               kUnknown = 255;
constexpr DWORD kUnknownTime = 0xFFFFFFFFu;

// Everything that changes what a supply directory or a supply in it holds.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// Adds a watch on a directory; a path that is no directory needs none (what
// replaces it is an event of the directory above). False when a directory
// could not be watched, or is gone already.
bool Watch(int inotify, const std::string& path, Keep& keep) {
  if (inotify < 0) return false;
  if (::inotify_add_watch(inotify, path.c_str(), kWatchMask | IN_ONLYDIR) >= 0) {
    struct statfs fs {};
    const bool known = ::statfs(path.c_str(), &fs) == 0;
    NoteFileSystem(known, fs.f_type, keep);
    return true;
  }
  return errno == ENOTDIR;
}

// The whole directory, read now. Watches for the parts read go on `inotify`
// first; `keep` says how far the result can be kept.
bool ReadSupplies(const std::string& dir, int inotify, SYSTEM_POWER_STATUS_EX2& status, DWORD& error, Keep& keep) {
  if (!Watch(inotify, dir, keep)) keep.watchable = false;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    error = ErrorFromErrno(errno);
    return false;
  }
  status = SYSTEM_POWER_STATUS_EX2{};
  status.ACLineStatus = AC_LINE_OFFLINE;
  status.BatteryFlag = kNoBattery;
  status.BatteryLifePercent = kUnknown;
  status.BatteryLifeTime = status.BatteryFullLifeTime = kUnknownTime;
  status.BackupBatteryFlag = kUnknown;
  status.BackupBatteryLifePercent = kUnknown;
  status.BackupBatteryLifeTime = status.BackupBatteryFullLifeTime = kUnknownTime;
  while (dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string supply = dir + "/" + name;
    bool link = e->d_type == DT_LNK;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      link = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode);
    }
    if (link) {
      // sysfs's own links (/sys/class/power_supply/AC -> /sys/devices/...) are
      // covered by its uevents; what any other link points at may change
      // without an event in a watched directory.
      struct statfs fs {};
      if (::statfs(supply.c_str(), &fs) == 0 && fs.f_type == SYSFS_MAGIC) {
        keep.sysfs = true;
      } else {
        keep.watchable = false;
      }
    } else if (!Watch(inotify, supply, keep)) {
      keep.watchable = false;
    }
    const std::string base = supply + "/";
    const std::string type = ReadWord(base + "type", keep);
    if ((type == "Mains" || type == "USB") && ReadWord(base + "online", keep) == "1")
      status.ACLineStatus = AC_LINE_ONLINE;
    if (type == "Battery") {
      const std::string capacity = ReadWord(base + "capacity", keep);
      BYTE flag = 0;
      if (!capacity.empty() && capacity.find_first_not_of("0123456789") == std::string::npos && capacity.size() <= 3) {
        const int percent = std::stoi(capacity);
        status.BatteryLifePercent = static_cast<BYTE>(percent > 100 ? 100 : percent);
        flag = percent > 66 ? kBatteryHigh : percent < 5 ? kBatteryCritical : percent < 33 ? kBatteryLow : 0;
      }
      if (ReadWord(base + "status", keep) == "Charging") flag |= kBatteryCharging;
      status.BatteryFlag = flag == 0 && status.BatteryLifePercent == kUnknown ? kUnknown : flag;
    }
  }
  return true;
}

// The kernel sends uevents only to the network namespaces of its initial user
// namespace (since 4.18): elsewhere a uevent socket opens and stays silent.
bool UeventsReachThisProcess() {
  constexpr ino_t kInitialUserNamespace = 0xEFFFFFFDu;  // the kernel's PROC_USER_INIT_INO
  UniqueFd net(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!net.Valid()) return false;
  UniqueFd owner(::ioctl(net.Get(), NS_GET_USERNS));
  struct stat st {};
  return owner.Valid() && ::fstat(owner.Get(), &st) == 0 && st.st_ino == kInitialUserNamespace;
}

UniqueFd OpenUevents() {
  if (!UeventsReachThisProcess()) return {};
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
  if (!fd.Valid()) return {};
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1;  // the kernel's uevents
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// A uevent's text: "action@devpath" and then KEY=value fields, each ended by NUL.
bool ConcernsPowerSupplies(std::string_view message) {
  constexpr std::string_view kField = "SUBSYSTEM=power_supply";
  for (std::size_t at = message.find(kField); at != std::string_view::npos; at = message.find(kField, at + 1)) {
    const std::size_t end = at + kField.size();
    if ((at == 0 || message[at - 1] == '\0') && (end == message.size() || message[end] == '\0')) return true;
  }
  return false;
}

struct Cache {
  std::mutex mutex;
  std::string dir;    // what the record is of
  bool kept = false;  // the record stands until a watch reports
  SYSTEM_POWER_STATUS_EX2 record{};
  std::chrono::steady_clock::time_point readAt{};
  std::chrono::steady_clock::duration maxAge{};
  UniqueFd inotify;  // the watches of the read that made the record
  UniqueFd uevents;  // open from before that read, when it needed uevents
  bool ueventsTried = false;
  bool watchesAllowed = true;
  std::uint64_t reads = 0;
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

// True when a kept record still stands: one non-blocking read of each watch.
bool StillCurrent(Cache& c) {
  alignas(inotify_event) char buffer[4096];
  if (c.inotify.Valid()) {
    const ssize_t n = ::read(c.inotify.Get(), buffer, sizeof buffer);
    if (n >= 0 || errno != EAGAIN) return false;  // an event, an overflow, or an error
  }
  if (c.uevents.Valid()) {
    for (;;) {
      const ssize_t n = ::recv(c.uevents.Get(), buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0) return errno == EAGAIN;  // ENOBUFS: some were lost
      if (static_cast<std::size_t>(n) > sizeof buffer) return false;
      if (ConcernsPowerSupplies(std::string_view(buffer, static_cast<std::size_t>(n)))) return false;
    }
  }
  return true;
}

void DrainUevents(Cache& c) {
  char buffer[4096];
  while (c.uevents.Valid() && ::recv(c.uevents.Get(), buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
  }
}

}  // namespace

bool ReadPowerStatus(SYSTEM_POWER_STATUS_EX2& status, DWORD& error, bool fresh) {
  Cache& c = TheCache();
  std::lock_guard lock(c.mutex);
  const std::string& dir = CurrentSettings().powerSupplyDir.native();  // settings are never freed
  if (dir != c.dir) {
    c.dir = dir;
    c.kept = false;
    c.inotify.Reset();
  }
  const auto now = std::chrono::steady_clock::now();
  if (c.kept && !fresh && now - c.readAt < c.maxAge && StillCurrent(c)) {
    status = c.record;
    return true;
  }
  c.kept = false;
  c.inotify.Reset();
  // What the socket holds is about to be read; what comes from now on is not.
  DrainUevents(c);
  const bool hadUevents = c.uevents.Valid();
  UniqueFd inotify;
  if (c.watchesAllowed) inotify.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  Keep keep;
  keep.watchable = inotify.Valid();
  ++c.reads;
  if (!ReadSupplies(dir, inotify.Get(), status, error, keep)) return false;
  if (!keep.watchable) return true;
  if (keep.sysfs && !hadUevents) {
    // The socket must be open before the read it guards: keep the next one.
    if (!c.ueventsTried) c.uevents = OpenUevents();
    c.ueventsTried = true;
    return true;
  }
  c.record = status;
  c.readAt = now;
  c.maxAge = keep.sysfs ? std::chrono::steady_clock::duration(kMaxAgeSysfs) : kMaxAgePlain;
  c.kept = true;
  if (keep.plain) c.inotify = std::move(inotify);
  return true;
}

}  // namespace platform::backend

namespace platform::linuxdev {

PowerCacheState PowerCache() {
  backend::Cache& c = backend::TheCache();
  std::lock_guard lock(c.mutex);
  return {c.reads, c.kept, c.inotify.Valid(), c.uevents.Valid()};
}

void AllowPowerWatches(bool allowed) {
  backend::Cache& c = backend::TheCache();
  std::lock_guard lock(c.mutex);
  c.watchesAllowed = allowed;
  c.kept = false;
  c.inotify.Reset();
  c.uevents.Reset();
  c.ueventsTried = false;
}

}  // namespace platform::linuxdev
