// The serial lines' recorder: the pcapng writer, its size bound, the kept
// recordings of failed updates, and the tap that every port's line goes
// through (recorder.h).
#include "platform/core/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/core/settings.h"
#include "platform/core/unique_fd.h"
#include "platform/errors.h"
#include "platform/recording.h"
#include "platform/trace.h"
#include "platform/wide_utf8.h"

namespace platform::recording {
namespace {

namespace fs = std::filesystem;

// pcapng's blocks and options, and the RTAC serial record's fields.
constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kEnhancedPacket = 6;
// Numbers are written in the machine's own byte order, and a reader learns that order from how
// this value appears in the section header.
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint16_t kLinkTypeRtacSerial = 250;
constexpr std::uint16_t kOptEnd = 0, kOptComment = 1;
constexpr std::uint16_t kShbOs = 3, kShbUserAppl = 4;
// Option codes have meaning only within their block's type, which is why 2 serves here as the
// interface's name and below as a packet's flags.
constexpr std::uint16_t kIfName = 2, kIfDescription = 3, kIfTsResol = 9;
constexpr std::uint16_t kEpbFlags = 2;
constexpr std::uint32_t kFlagInbound = 1, kFlagOutbound = 2;  // epb_flags' direction bits

enum class Event : std::uint8_t {
  StatusChange = 0x00,  // modem lines, settings, landmarks
  DataTx = 0x01,        // the host wrote
  DataRx = 0x02,        // the host read
  DataLost = 0x05,      // bytes summarised under the size bound
  FramingError = 0x07,
  ParityError = 0x08,
  Break = 0x09,
  Overflow = 0x0A,
};
constexpr std::uint8_t kLineRts = 0x08, kLineDtr = 0x10;
// Two 4-byte time fields, one byte each for event and lines, and two unused bytes make 12.
constexpr std::size_t kRtacHeader = 12;

// None leaves the flags option out of the packet, for entries that did not travel on the wire.
enum class Direction { None, Tx, Rx };

void Put16(std::string& out, std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }
void Put32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
// Counts from the start of the buffer, so the buffer itself must begin on a 4-byte boundary of the
// file. A size of 5 gets 3 zero bytes, a size of 8 gets none.
void Pad4(std::string& out) { out.append((4 - out.size() % 4) % 4, '\0'); }

// The RTAC serial header of a packet: its time stamp (seconds, microseconds,
// big-endian), the event, the control lines, two bytes unused.
void PutRtacHeader(std::string& out, std::uint64_t us, Event event, std::uint8_t lines) {
  const auto secs = static_cast<std::uint32_t>(us / 1000000);
  const auto micros = static_cast<std::uint32_t>(us % 1000000);
  for (const std::uint32_t v : {secs, micros})
    for (const int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(v >> shift));
  out.push_back(static_cast<char>(event));
  out.push_back(static_cast<char>(lines));
  out.append(2, '\0');
}
void PutOption(std::string& out, std::uint16_t code, std::string_view value) {
  Put16(out, code);
  // The length is that of the value without its padding; readers round it up themselves to find
  // the next option.
  Put16(out, static_cast<std::uint16_t>(value.size()));
  out.append(value);
  Pad4(out);
}
// A whole block: type, length, body, length again.
std::string Block(std::uint32_t type, const std::string& body) {
  std::string out;
  // The 12 bytes are the type and the two copies of the length. The body must already be padded to
  // a multiple of 4: a body of 40 bytes gives a block of 52.
  const auto length = static_cast<std::uint32_t>(12 + body.size());
  Put32(out, type);
  Put32(out, length);
  out += body;
  Put32(out, length);
  return out;
}

std::uint64_t NowMicros() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// "04:35:12.345678" in UTC, for the summary's comment.
std::string ClockText(std::uint64_t us) {
  const auto secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06u", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<unsigned>(us % 1000000));
  return text;
}

std::string Errno(int err) { return std::strerror(err); }

// A write may take only part of the data, so it goes on from where the last one ended. A signal's
// interruption is tried again; on false, part of the data may already be in the file.
bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool SameFile(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  // Device and inode find the same file behind different names, such as hard or symbolic links.
  // This works only when both exist.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code ec1, ec2;
  // For a file not made yet the resolved paths are compared. A failed resolution gives an empty
  // path, and two of those would be equal, so both error codes count too.
  return fs::weakly_canonical(a, ec1) == fs::weakly_canonical(b, ec2) && !ec1 && !ec2;
}

// A folder that others may write to: a symbolic link found there may have
// been put there by anyone.
bool OthersMayWrite(const fs::path& dir) {
  struct stat st {};
  // A folder that cannot be examined is taken as writable by others, which leads to the stricter
  // way of opening. An empty path means the current folder.
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// One packet's place in the file, as the size bound needs it.
struct Entry {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  bool bulk = false;                          // data of bulk traffic, or an earlier summary of such
  std::uint64_t tx = 0, rx = 0, packets = 0;  // the bytes it carries (a summary: those it stands for)
  std::uint64_t firstUs = 0, lastUs = 0;
};

// The recording itself. Phases: Recording (packets go into the file),
// Broken (a write failed: told once on the debug channel, nothing more is
// written, the program goes on).
class Recorder {
 public:
  enum class Phase { Recording, Broken };

  Recorder(UniqueFd fd, fs::path path, bool named, std::uint64_t limit, std::optional<fs::path> failedDir,
           unsigned keep, std::string instance, const std::string& application)
      : fd_(std::move(fd)),
        path_(std::move(path)),
        named_(named),
        limit_(limit),
        failedDir_(std::move(failedDir)),
        keep_(keep),
        instance_(std::move(instance)) {
    std::string body;
    Put32(body, kByteOrderMagic);
    Put16(body, 1);
    Put16(body, 0);
    // The length is a 64-bit field, so all ones takes two 32-bit writes.
    Put32(body, 0xFFFFFFFF);  // section length unknown: written as it goes
    Put32(body, 0xFFFFFFFF);
    PutOption(body, kShbOs, "Linux");
    PutOption(body, kShbUserAppl, application);
    Put32(body, 0);
    std::lock_guard lock(mu_);
    Append(Block(kSectionHeader, body), Entry{});
    // COM1: must be described first, as this gives it interface 0. Landmarks, summaries and the
    // saved line states all refer to that number.
    InterfaceLocked(L"COM1:");
  }

  // The interface of a port, described the first time it is used.
  std::uint32_t Interface(const std::wstring& port) {
    std::lock_guard lock(mu_);
    return InterfaceLocked(port);
  }

  void Packet(std::uint32_t iface, Event event, Direction dir, std::uint8_t lines, const BYTE* data, std::size_t size,
              std::string_view comment) {
    // The time is taken and the body built before the lock, so that ports wait for each other only
    // during the write. Packets of two threads may thus stand in the file slightly out of time
    // order.
    const std::uint64_t us = NowMicros();
    std::string body;
    body.reserve(48 + size + comment.size());
    Put32(body, iface);
    Put32(body, static_cast<std::uint32_t>(us >> 32));
    Put32(body, static_cast<std::uint32_t>(us));
    // Captured and original length are the same, as nothing is cut off. Both leave out the
    // padding: 5 data bytes give 17, while the body grows from 37 to 40 bytes.
    const auto length = static_cast<std::uint32_t>(kRtacHeader + size);
    Put32(body, length);
    Put32(body, length);
    PutRtacHeader(body, us, event, lines);
    if (size > 0) body.append(reinterpret_cast<const char*>(data), size);
    Pad4(body);
    if (!comment.empty()) PutOption(body, kOptComment, comment);
    if (dir != Direction::None) {
      Put16(body, kEpbFlags);
      Put16(body, 4);
      Put32(body, dir == Direction::Tx ? kFlagOutbound : kFlagInbound);
    }
    Put32(body, 0);
    Entry e;
    e.firstUs = e.lastUs = us;
    const bool isData = event == Event::DataTx || event == Event::DataRx;
    std::lock_guard lock(mu_);
    if (isData) {
      // Data on a port other than COM1: is bulk at all times; on COM1: it depends on the traffic
      // named by the last landmark that gave one. Data with a comment is never bulk, since a
      // summary would lose the text.
      e.bulk = comment.empty() && (iface != 0 || bulk_.load());
      e.packets = 1;
      (event == Event::DataTx ? e.tx : e.rx) = size;
    }
    Append(Block(kEnhancedPacket, body), e);
  }

  void Landmark(std::string_view text, std::optional<Traffic> fromHere) {
    // Set before the packet is written, so data recorded after the landmark falls under the new
    // kind. Without a value the present kind goes on.
    if (fromHere) bulk_.store(*fromHere == Traffic::Bulk);
    Packet(0, Event::StatusChange, Direction::None, lines0_.load(), nullptr, 0, text);
  }

  void SetLines0(std::uint8_t lines) { lines0_.store(lines); }
  std::uint8_t Lines0() const { return lines0_.load(); }

  // A copy of the recording as it stands into the failed updates' folder.
  void KeepFailed() {
    if (!failedDir_) return;
    // Held through the whole copy, so that no packet is added and no compaction swaps the file
    // meanwhile. Ports that record in this time wait.
    std::lock_guard lock(mu_);
    if (phase_ != Phase::Recording) return;
    const std::uint64_t us = NowMicros();
    const auto secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[64];
    // The fixed width matters: Prune checks the stamp's length and positions and sorts by name.
    // 345678 microseconds become "345", by cutting and not by rounding.
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d.%03uZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned>(us / 1000 % 1000));
    const fs::path target = *failedDir_ / (std::string(stamp) + "-" + instance_ + ".pcapng");
    const std::string why = CopyTo(target);
    if (!why.empty()) {
      NKDbgPrintfW(L"Recording: cannot keep %s: %s\r\n", FromUtf8(target.string()).c_str(), FromUtf8(why).c_str());
      return;
    }
    NKDbgPrintfW(L"Recording: failed update kept in %s\r\n", FromUtf8(target.string()).c_str());
    // Reached only when the new copy is complete, so a failed copy never costs an older recording.
    Prune();
  }

 private:
  static constexpr std::size_t kStampLength = 20;  // "20270105T043512.345Z"

  // Needs mu_ held. Readers number interfaces by the order of their blocks, so taking the number
  // and appending the description must not be interleaved with another port's.
  std::uint32_t InterfaceLocked(const std::wstring& port) {
    if (const auto found = interfaces_.find(port); found != interfaces_.end()) return found->second;
    const auto id = static_cast<std::uint32_t>(interfaces_.size());
    interfaces_.emplace(port, id);
    std::string body;
    Put16(body, kLinkTypeRtacSerial);
    Put16(body, 0);
    Put32(body, 0);  // no snapshot length
    PutOption(body, kIfName, ToUtf8(port));
    const std::string device = DevicePathFor(port);
    if (!device.empty()) PutOption(body, kIfDescription, device);
    PutOption(body, kIfTsResol, std::string(1, '\x06'));  // microseconds
    Put32(body, 0);
    // Not bulk, so the description survives compaction; without it later packets would point to an
    // interface the file does not describe.
    Append(Block(kInterfaceDescription, body), Entry{});
    return id;
  }

  // The one way into the file for a new block, with mu_ held. The limit yields to blocks that are
  // not bulk: they are written even when compaction cannot make room.
  void Append(const std::string& block, Entry entry) {
    if (phase_ != Phase::Recording) return;
    // The very first block is exempt, as there is nothing to compact yet.
    if (size_ + block.size() > limit_ && !index_.empty()) {
      Compact();
      // Still over with nothing left to summarise: a bulk packet is left out
      // (and told in the next summary), everything else is written.
      if (size_ + block.size() > limit_ && entry.bulk) {
        pending_.tx += entry.tx;
        pending_.rx += entry.rx;
        pending_.packets += entry.packets;
        // Zero stands for no time set yet, so only the first packet left out sets the start.
        if (pending_.firstUs == 0) pending_.firstUs = entry.firstUs;
        pending_.lastUs = entry.lastUs;
        return;
      }
    }
    // Packets left out earlier are told before the next block that fits, which puts the summary
    // where the gap is.
    if (pending_.packets > 0 && size_ + block.size() <= limit_) {
      const Entry summary = pending_;
      pending_ = Entry{};
      WriteBlock(SummaryBlock(summary), summary);
    }
    WriteBlock(block, entry);
  }

  void WriteBlock(const std::string& block, Entry entry) {
    // Asked again because the compaction or the summary just before may have broken the recording.
    if (phase_ != Phase::Recording) return;
    // The size and the index stay as they were, so they cover only blocks written whole.
    if (!WriteAll(fd_.Get(), block)) return Break(Errno(errno));
    // Blocks are written one after another from the file's start, so the size so far is also this
    // block's offset.
    entry.offset = size_;
    entry.length = static_cast<std::uint32_t>(block.size());
    size_ += block.size();
    index_.push_back(entry);
  }

  // Builds a data-lost packet without data on interface 0, stamped with the last time it covers.
  // The counts and times are in its comment, where a reader of the recording sees them.
  std::string SummaryBlock(const Entry& s) const {
    const std::string text = "summarised to keep the recording within " + std::to_string(limit_ / 1024) +
                             " KiB: " + std::to_string(s.tx) + " bytes written and " + std::to_string(s.rx) +
                             " read in " + std::to_string(s.packets) + " packets, " + ClockText(s.firstUs) + " to " +
                             ClockText(s.lastUs) + " UTC";
    std::string body;
    Put32(body, 0);
    Put32(body, static_cast<std::uint32_t>(s.lastUs >> 32));
    Put32(body, static_cast<std::uint32_t>(s.lastUs));
    Put32(body, kRtacHeader);
    Put32(body, kRtacHeader);
    PutRtacHeader(body, s.lastUs, Event::DataLost, lines0_.load());
    PutOption(body, kOptComment, text);
    Put32(body, 0);
    return Block(kEnhancedPacket, body);
  }

  // Writes the recording again without its oldest bulk packets, down to half
  // the limit, one summary in the place of the first of them.
  void Compact() {
    // Going down to half leaves room for many packets before the next rewrite; stopping just under
    // the limit would rewrite the file for nearly each one. With a limit of 1000 and a size of 990
    // the excess is 490, and bulk blocks of 300 lose two: 490, 190, 0.
    std::uint64_t excess = size_ > limit_ / 2 ? size_ - limit_ / 2 : 0;
    Entry summary;
    std::size_t first = index_.size();
    std::vector<bool> drop(index_.size(), false);
    for (std::size_t i = 0; i < index_.size() && excess > 0; ++i) {
      const Entry& e = index_[i];
      // Skipped blocks stay where they are, so the packets dropped need not be neighbours, and the
      // one summary may cover times between which kept packets lie.
      if (!e.bulk) continue;
      drop[i] = true;
      if (first == index_.size()) first = i;
      // An earlier summary in the index carries the totals it stands for, so folding it in again
      // keeps the counts whole.
      summary.tx += e.tx;
      summary.rx += e.rx;
      summary.packets += e.packets;
      // The system clock can be set back, so the earliest and latest times are searched for and
      // not taken from the order in the file.
      if (summary.firstUs == 0 || e.firstUs < summary.firstUs) summary.firstUs = e.firstUs;
      summary.lastUs = std::max(summary.lastUs, e.lastUs);
      excess = excess > e.length ? excess - e.length : 0;
    }
    if (first == index_.size()) return;  // nothing to summarise
    // Lets the next compaction fold this summary into its own, so that they do not pile up.
    summary.bulk = true;
    const std::string summaryBlock = SummaryBlock(summary);

    UniqueFd out;
    fs::path temp;
    const fs::path dir = path_.parent_path().empty() ? fs::path(".") : path_.parent_path();
    // In the recording's own folder, because rename can replace a file only within one file
    // system.
    std::string pattern = (dir / ("." + path_.filename().string() + ".XXXXXX")).string();
    out.Reset(::mkstemp(pattern.data()));
    if (!out.Valid()) return Break("cannot write it again within its limit: " + Errno(errno));
    temp = pattern;
    ::fchmod(out.Get(), 0640);
    // An unnamed recording stays unnamed: the file lives on through its descriptor and vanishes
    // when that is closed.
    if (!named_) ::unlink(temp.c_str());
    std::vector<Entry> kept;
    std::uint64_t size = 0;
    std::string buffer;
    // Enters a block at its new offset. The size runs ahead of the file by what is still in the
    // buffer, and the two meet at the last write.
    auto put = [&](const std::string& block, Entry e) {
      e.offset = size;
      e.length = static_cast<std::uint32_t>(block.size());
      size += block.size();
      kept.push_back(e);
      buffer += block;
    };
    bool ok = true;
    for (std::size_t i = 0; i < index_.size() && ok; ++i) {
      // Placed before the drop test, as the block at this index is itself dropped.
      if (i == first) put(summaryBlock, summary);
      if (drop[i]) continue;
      std::string block(index_[i].length, '\0');
      ok = ::pread(fd_.Get(), block.data(), block.size(), static_cast<off_t>(index_[i].offset)) ==
           static_cast<ssize_t>(block.size());
      put(block, index_[i]);
      // Written out in pieces of about 1 MiB, so that memory use does not grow with the limit.
      if (buffer.size() >= (1u << 20)) {
        ok = ok && WriteAll(out.Get(), buffer);
        buffer.clear();
      }
    }
    ok = ok && WriteAll(out.Get(), buffer);
    // The named file is replaced in one step once the new one is written, so its name stands for
    // either the old recording or the new one. Until then a failure leaves the old file as it was.
    if (ok && named_ && ::rename(temp.c_str(), path_.c_str()) != 0) ok = false;
    if (!ok) {
      // Saved first, since unlink may change errno.
      const int err = errno;
      if (named_) ::unlink(temp.c_str());
      return Break("cannot write it again within its limit: " + Errno(err));
    }
    // File, index and size change together, as the offsets hold only for the new file. Its
    // descriptor already stands at the end, so the next write appends.
    fd_ = std::move(out);
    index_ = std::move(kept);
    size_ = size;
  }

  // Called with mu_ held. The phase never goes back to Recording, and every write asks for it
  // first, which is why the message comes once.
  void Break(const std::string& why) {
    phase_ = Phase::Broken;
    NKDbgPrintfW(L"Recording: %s: %s; nothing more is recorded\r\n", FromUtf8(path_.string()).c_str(),
                 FromUtf8(why).c_str());
  }

  std::string CopyTo(const fs::path& target) {
    // O_EXCL refuses a name already taken, so two failures in the same millisecond cannot
    // overwrite each other; the second is reported as not kept.
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!out.Valid()) return Errno(errno);
    std::string buffer(1u << 16, '\0');
    for (std::uint64_t at = 0; at < size_;) {
      const ssize_t n =
          ::pread(fd_.Get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), size_ - at), static_cast<off_t>(at));
      if (n <= 0) return n < 0 ? Errno(errno) : "the recording is shorter than written";
      if (!WriteAll(out.Get(), buffer.substr(0, static_cast<std::size_t>(n)))) return Errno(errno);
      at += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  // Only the newest `keep_` recordings of this instance stay: names sort as
  // their times do.
  void Prune() {
    std::vector<fs::path> mine;
    std::error_code ec;
    const std::string tail = "-" + instance_ + ".pcapng";
    for (const auto& entry : fs::directory_iterator(*failedDir_, ec)) {
      const std::string name = entry.path().filename().string();
      // The exact length keeps other instances' files out: for an instance "b", a file of "a-b"
      // has the same tail but is two characters too long.
      if (name.size() == kStampLength + tail.size() && name.compare(kStampLength, std::string::npos, tail) == 0 &&
          name[8] == 'T' && name[kStampLength - 1] == 'Z')
        mine.push_back(entry.path());
    }
    std::sort(mine.begin(), mine.end());
    // With 7 recordings and 5 to keep, indexes 0 and 1 are removed. Adding on the left avoids the
    // unsigned wrap-around that size minus keep would have with fewer files.
    for (std::size_t i = 0; i + keep_ < mine.size(); ++i) fs::remove(mine[i], ec);
  }

  std::mutex mu_;
  Phase phase_ = Phase::Recording;
  UniqueFd fd_;
  const fs::path path_;
  const bool named_;  // false: an unnamed file that only failed updates are copied out of
  const std::uint64_t limit_;
  const std::optional<fs::path> failedDir_;
  const unsigned keep_;
  const std::string instance_;
  std::map<std::wstring, std::uint32_t> interfaces_;
  std::vector<Entry> index_;
  std::uint64_t size_ = 0;
  // Kept apart from the index, because these packets have no place in the file yet.
  Entry pending_;  // bulk packets left out since the last summary
  std::atomic<bool> bulk_{false};
  // The last known lines of COM1:, atomic because landmarks read them without taking mu_. Both
  // count as on until a port reports otherwise.
  std::atomic<std::uint8_t> lines0_{kLineDtr | kLineRts};
};

// Never destroyed while the program runs: ports' lines may outlive any scope.
std::shared_ptr<Recorder>& Current() {
  static std::shared_ptr<Recorder> current;
  return current;
}
std::atomic<bool> Running{false};
std::mutex CurrentMu;

std::shared_ptr<Recorder> Get() {
  // Spares callers the mutex while nothing is recorded. A Stop between this test and the lock
  // gives null as well, so callers test the pointer.
  if (!Running.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(CurrentMu);
  return Current();
}

std::uint8_t LinesOf(const DCB& dcb) {
  // Any control other than disabled counts as on, handshake included, where the driver may in fact
  // lower the line for a time.
  return static_cast<std::uint8_t>((dcb.fDtrControl != DTR_CONTROL_DISABLE ? kLineDtr : 0) |
                                   (dcb.fRtsControl != RTS_CONTROL_DISABLE ? kLineRts : 0));
}

std::string SettingsText(const DCB& dcb) {
  static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
  static constexpr const char* kStop[] = {"1", "1.5", "2"};
  std::string text = "line " + std::to_string(dcb.BaudRate) + " " + std::to_string(dcb.ByteSize) +
                     (dcb.Parity < sizeof kParity ? kParity[dcb.Parity] : '?') +
                     (dcb.StopBits < 3 ? kStop[dcb.StopBits] : "?");
  text += dcb.fDtrControl != DTR_CONTROL_DISABLE ? ", DTR on" : ", DTR off";
  text += dcb.fRtsControl != RTS_CONTROL_DISABLE ? ", RTS on" : ", RTS off";
  if (dcb.fOutxCtsFlow != 0) text += ", CTS flow";
  if (dcb.fOutX != 0 || dcb.fInX != 0) text += ", XON/XOFF";
  return text;
}

std::string EscapeName(DWORD function) {
  // Indexed by the Windows escape codes, which run from SETXOFF at 1 to CLRBREAK at 9, so the
  // order must stay.
  static constexpr const char* kNames[] = {"",       "SETXOFF", "SETXON",   "SETRTS",   "CLRRTS",
                                           "SETDTR", "CLRDTR",  "RESETDEV", "SETBREAK", "CLRBREAK"};
  return function < std::size(kNames) ? kNames[function] : "escape " + std::to_string(function);
}

// A port's line with every call's effect on the wire recorded.
class RecordingLine : public SerialLine {
 public:
  RecordingLine(std::shared_ptr<Recorder> rec, const std::wstring& port, std::unique_ptr<SerialLine> inner,
                const DCB& initial)
      : rec_(std::move(rec)), iface_(rec_->Interface(port)), inner_(std::move(inner)), lines_(LinesOf(initial)) {
    Status("opened " + DevicePathFor(port));
  }

  DWORD Apply(const DCB& dcb) override {
    const DWORD e = inner_->Apply(dcb);
    if (e == ERROR_SUCCESS) {
      // Updated before the status is written, so that its packet already shows the new lines. A
      // refused setting leaves them unchanged.
      SetLines(LinesOf(dcb));
      Status(SettingsText(dcb));
    } else {
      Status(SettingsText(dcb) + " refused, error " + std::to_string(e));
    }
    return e;
  }
  void ReadBack(DCB& dcb) override { inner_->ReadBack(dcb); }

  LineInput Read(BYTE* out, std::size_t max) override {
    const LineInput in = inner_->Read(out, max);
    // One state of the lines for all packets of this read. Data comes first and its errors follow
    // as packets of their own, so one call may record several; a read that brings nothing records
    // nothing.
    const std::uint8_t lines = lines_.load();
    if (in.bytes > 0) rec_->Packet(iface_, Event::DataRx, Direction::Rx, lines, out, in.bytes, {});
    if (in.errors & CE_FRAME) rec_->Packet(iface_, Event::FramingError, Direction::Rx, lines, nullptr, 0, {});
    if (in.errors & CE_RXPARITY) rec_->Packet(iface_, Event::ParityError, Direction::Rx, lines, nullptr, 0, {});
    if (in.errors & (CE_OVERRUN | CE_RXOVER))
      rec_->Packet(iface_, Event::Overflow, Direction::Rx, lines, nullptr, 0, {});
    if (in.breakSeen) rec_->Packet(iface_, Event::Break, Direction::Rx, lines, nullptr, 0, {});
    if (in.hungUp) Status("hung up");
    if (in.error != ERROR_SUCCESS) Status("read failed, error " + std::to_string(in.error));
    return in;
  }

  LineOutput Write(const BYTE* data, std::size_t size) override {
    const LineOutput o = inner_->Write(data, size);
    // Only what the inner line accepted is recorded: of 100 bytes with 60 taken, 60 appear now,
    // and the rest when the caller writes them again.
    if (o.bytes > 0) rec_->Packet(iface_, Event::DataTx, Direction::Tx, lines_.load(), data, o.bytes, {});
    if (o.hungUp) Status("hung up");
    if (o.error != ERROR_SUCCESS) Status("write failed, error " + std::to_string(o.error));
    return o;
  }

  unsigned Wait(bool read, bool write, int wakeFd, std::optional<SerialClock::time_point> deadline) override {
    return inner_->Wait(read, write, wakeFd, deadline);
  }

  DWORD Flush(bool rx, bool tx) override {
    const DWORD e = inner_->Flush(rx, tx);
    Status(std::string("purged") + (rx ? " input" : "") + (rx && tx ? " and" : "") + (tx ? " output" : ""));
    return e;
  }

  DWORD Escape(DWORD function) override {
    // Done first, so that the recording tells what happened and not what was asked. A refused call
    // keeps the old line states.
    const DWORD e = inner_->Escape(function);
    if (e != ERROR_SUCCESS) {
      Status(EscapeName(function) + " refused, error " + std::to_string(e));
      return e;
    }
    const std::uint8_t was = lines_.load();
    switch (function) {
      case SETDTR: SetLines(was | kLineDtr); return Status("DTR on"), e;
      case CLRDTR: SetLines(was & ~kLineDtr); return Status("DTR off"), e;
      case SETRTS: SetLines(was | kLineRts); return Status("RTS on"), e;
      case CLRRTS: SetLines(was & ~kLineRts); return Status("RTS off"), e;
      // Marked as sent, which tells it from a break seen by Read, marked as received.
      case SETBREAK: rec_->Packet(iface_, Event::Break, Direction::Tx, was, nullptr, 0, "break on"); return e;
      case CLRBREAK: return Status("break off"), e;
      case SETXOFF: return Status("XOFF"), e;
      case SETXON: return Status("XON"), e;
      default: return e;
    }
  }

  DWORD InputQueued() override { return inner_->InputQueued(); }
  DWORD OutputQueued() override { return inner_->OutputQueued(); }
  void WatchLineEvents(bool on) override { inner_->WatchLineEvents(on); }
  DWORD CountedErrors() override { return inner_->CountedErrors(); }
  void Release() override {
    inner_->Release();
    Status("closed");
  }

 private:
  void SetLines(unsigned lines) {
    lines_.store(static_cast<std::uint8_t>(lines));
    // Landmarks and summaries belong to no line object, so the recorder keeps its own copy of
    // interface 0's lines for them.
    if (iface_ == 0) rec_->SetLines0(static_cast<std::uint8_t>(lines));
  }
  void Status(const std::string& text) {
    rec_->Packet(iface_, Event::StatusChange, Direction::None, lines_.load(), nullptr, 0, text);
  }

  const std::shared_ptr<Recorder> rec_;
  const std::uint32_t iface_;
  const std::unique_ptr<SerialLine> inner_;
  std::atomic<std::uint8_t> lines_;
};

// Opens the recording's file as asked: never over an existing one without
// --record-overwrite, never through a symbolic link in a folder others may
// write to, never over anything but a regular file.
std::string OpenNamed(const fs::path& path, bool overwrite, UniqueFd& fd) {
  // Read as well as written: the size bound copies its packets into the next file.
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK;
  if (!overwrite) flags |= O_EXCL;
  if (OthersMayWrite(path.parent_path())) flags |= O_NOFOLLOW;
  // Without overwriting, O_EXCL makes the test for an existing file and the creation one step,
  // with no gap for another program to create it in between.
  fd.Reset(::open(path.c_str(), flags, 0640));
  if (!fd.Valid()) {
    const int err = errno;
    if (err == EEXIST) return "it exists; --record-overwrite replaces it";
    if (err == ELOOP) return "a symbolic link in a folder others may write to; name the file itself";
    return Errno(err);
  }
  struct stat st {};
  // Asked of the open descriptor and not of the path, so the file checked is the one that will be
  // written.
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
  // Emptied only after the check, which is why the open does not use O_TRUNC.
  if (::ftruncate(fd.Get(), 0) != 0) return Errno(errno);
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
  return {};
}

}  // namespace

// Gives an empty text when recording has started or none is asked for, else the reason it cannot
// start. With both settings the named file is recorded and failed updates are copied from it.
std::string Start(const Settings& settings, const StartOptions& options) {
  if (!settings.recordFile && !settings.recordFailedDir) return {};
  UniqueFd fd;
  fs::path path;
  bool named = false;
  if (settings.recordFailedDir) {
    std::error_code ec;
    fs::create_directories(*settings.recordFailedDir, ec);
    // The error of making the folder is not looked at; what counts is whether a folder is there
    // afterwards.
    if (!fs::is_directory(*settings.recordFailedDir))
      return "[trace] record_failed: " + settings.recordFailedDir->string() + ": not a folder that can be made";
  }
  if (settings.recordFile) {
    path = *settings.recordFile;
    // Must come before the open, which with overwriting would already have emptied the refused
    // file.
    for (const fs::path& refused : options.refused)
      if (SameFile(path, refused)) return path.string() + ": that is " + refused.string() + ", not a recording";
    if (const std::string why = OpenNamed(path, options.overwrite, fd); !why.empty()) return path.string() + ": " + why;
    named = true;
  } else {
    // Only failed updates are kept: the recording runs in an unnamed file in
    // their folder, copied out when an update fails.
    std::string pattern = (*settings.recordFailedDir / ".recording.XXXXXX").string();
    fd.Reset(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd.Valid()) return "[trace] record_failed: " + settings.recordFailedDir->string() + ": " + Errno(errno);
    ::unlink(pattern.c_str());
    path = pattern;
  }
  auto rec =
      std::make_shared<Recorder>(std::move(fd), path, named, settings.recordLimitKib * 1024, settings.recordFailedDir,
                                 settings.recordFailedKeep, settings.instanceName, options.application);
  std::lock_guard lock(CurrentMu);
  Current() = std::move(rec);
  // Set last, so that whoever sees it true finds the recorder, with its section header already
  // dealt with.
  Running.store(true, std::memory_order_release);
  return {};
}

void Stop() {
  std::lock_guard lock(CurrentMu);
  Running.store(false);
  // Gives up only this reference. Lines already tapped hold their own, so the recorder lives on,
  // and takes their packets, until the last of them is gone.
  Current().reset();
}

std::unique_ptr<SerialLine> Tap(const std::wstring& portName, std::unique_ptr<SerialLine> line, const DCB& initial) {
  auto rec = Get();
  // The line goes back unwrapped and stays so: a recording started later does not reach ports that
  // are already open.
  if (!rec) return line;
  return std::make_unique<RecordingLine>(std::move(rec), portName, std::move(line), initial);
}

bool Enabled() { return Running.load(std::memory_order_acquire); }

void Landmark(std::string_view text) {
  if (auto rec = Get()) rec->Landmark(text, std::nullopt);
}

void Landmark(std::string_view text, Traffic fromHere) {
  if (auto rec = Get()) rec->Landmark(text, fromHere);
}

void UpdateEnded(bool failed, std::string_view text) {
  auto rec = Get();
  if (!rec) return;
  // Written before the copy, so that the kept file ends with its outcome or close to it. Exchange
  // also ends the bulk traffic of the update, so later data on COM1: is kept in full.
  rec->Landmark("outcome: " + std::string(text), Traffic::Exchange);
  if (failed) rec->KeepFailed();
}

}  // namespace platform::recording
