// A serial line reached over TCP through an RFC 2217 access server
// ("rfc2217://HOST:PORT" in [devices]), with the same port semantics as a tty:
// the port (core/serial_port.cpp) does the time-outs, aborts and events over this
// line as over a termios one. The telnet side is telnet_com_port.h.
//
// Opening, each step within its own time limit (kStepLimit) so that a name
// that does not resolve or a host that does not answer fails the open instead
// of hanging it: the name is resolved (numeric addresses at once, names on a
// thread of their own, left behind if it overruns: getaddrinfo cannot be
// stopped), each address is tried with a non-blocking connect, and the server
// must grant COM-PORT-OPTION. It is then asked for its signature and given a
// moment (kSignatureWait) to answer: an access server whose device cannot be
// opened says so in plain text and closes the connection, which then fails the
// open with the server's words in the trace instead of a port that goes away
// at its first read. Every failure is traced with the device, the address and
// the step ("COM1: rfc2217://bench-7:4001: connect: Connection refused").
//
// Data: received bytes are taken out of the telnet stream in place (the
// parser); written ones have every 0xFF doubled. Line settings, DTR, RTS,
// break, purge and the line-state mask are COM-PORT-OPTION commands in the
// same stream, so they take effect between the bytes written before and after
// them, as on a tty.
//
// Confirmation: an access server answers only what its device carried out
// (ser2net answers neither DTR nor RTS on a pty, nor 1.5 stop bits on any
// device), so the line settings and DTR and RTS wait for the answers, all of a
// batch at once: the commands go out together, closed by a query of the speed,
// and the wait ends when every answer is in, a moment (kAnswerGrace) after the
// query's answer (servers answer in order: what has not been answered by then
// never will be), or at kAnswerLimit. What is not confirmed is traced. The
// update relies on some of it: 1.5 stop bits not confirmed are asked for as 2,
// what a local port runs (traced once); a speed, data size or parity that the
// server answers with another value fails SetCommState with the server's
// value; DTR or RTS not confirmed fail EscapeCommFunction, with the words
// "DTR not confirmed by rfc2217://HOST:PORT" as the call's reason (errors.h),
// which the module reset tells. Break, purges and the line-state mask are not
// waited for. Data that arrives during such a wait is kept for the next read.
//
// The server's faults: a subnegotiation that never ends (telnet_com_port.h)
// and a server that sends far more than its line can carry (more than
// kFloodFactor times the line's byte rate and more than kFloodFloor, in each
// of kFloodWindows windows of a second one after the other, or that many
// times as much in one) end the connection as a hang-up whose reason names
// the server, instead of feeding the module's waits with a stream that no
// module sent; a flood costs no more than reading those bytes.
//
// Output: what does not fit into the socket stays in the line's own queue
// (at most one chunk of data; a write that finds the queue still full takes
// nothing and waits for the socket, as a tty's full output queue makes it
// wait). Any thread that waits on the line sends the queue on as the socket
// takes it, and a write that leaves bytes queued kicks the waiting threads'
// shared eventfd so that a reader already blocked starts watching for room:
// the update and the bridge always have a thread waiting on their port after
// writing (for the answer, for the other direction), so queued bytes never
// sit still. Commands wait for room themselves, up to kStepLimit.
//
// A closed connection (end of stream, reset) is a hang-up: the port's reads,
// writes and waits then fail with ERROR_IO_DEVICE, as an unplugged adapter's do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/core/rfc2217_address.h"
#include "platform/core/serial_port.h"
#include "platform/core/trace_internal.h"
#include "platform/core/unique_fd.h"
#include "platform/errors.h"
#include "platform/failure_note.h"
#include "platform/linux/linux_devices.h"
#include "platform/linux/poll_deadline.h"
#include "platform/linux/telnet_com_port.h"
#include "platform/wide_utf8.h"

namespace platform::linuxdev {
namespace {

using Clock = SerialClock;
using std::chrono::milliseconds;

// Name resolution, the connection and the grant of the port control each have this long.
constexpr auto kStepLimit = std::chrono::seconds(5);
// How long the open waits for the server's signature after the grant.
constexpr auto kSignatureWait = milliseconds(1000);
// Data bytes a write escapes at most at a time (the line's queue holds at most
// one such chunk beyond the socket).
constexpr std::size_t kChunk = 16384;
// Bytes of input a purge drops at most from the socket (a server that keeps
// sending would otherwise keep the purge going).
constexpr std::size_t kPurgeDrain = 1 << 16;
// How long a batch of setting commands waits for its answers at most, and how
// long after the answer to its closing query.
constexpr auto kAnswerLimit = milliseconds(1000);
constexpr auto kAnswerGrace = milliseconds(20);
// A wait for answers looks again at least this often (another thread may have
// read them).
constexpr auto kAnswerSlice = milliseconds(20);
// A flood: in each of kFloodWindows windows of kFloodWindow, more raw bytes
// than kFloodFactor times the line's byte rate and more than kFloodFloor (a
// server's buffer sent at once after a stall is no flood).
constexpr auto kFloodWindow = std::chrono::seconds(1);
constexpr std::size_t kFloodWindows = 2;
constexpr std::size_t kFloodFactor = 8;
constexpr std::size_t kFloodFloor = 256 * 1024;

int PollFor(int fd, short events, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  pollfd p{fd, events, 0};
  const int r = ::poll(&p, 1, static_cast<int>(left) + 1);
  if (r <= 0) return r;
  return p.revents;
}

// One trace line about the connection: "COM1: rfc2217://HOST:PORT: text".
void TraceStep(const std::wstring& device, const std::string& target, const std::string& text) {
  WriteTrace(device + L" " + FromUtf8(target + ": " + text) + L"\r\n");
}

// A failed step of the open that has no errno: traced as TraceStep does, and
// the words left as the open's reason (errors.h) for whoever tells the failure.
DWORD OpenFailed(const std::wstring& device, const std::string& target, const std::string& text, DWORD code) {
  return DeviceRefused(device, target + ": " + text, code);
}

// What a name resolution left behind on its thread; shared so that a lookup
// that overruns its limit can finish after the open has given up on it.
struct Lookup {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  int result = 0;
  addrinfo* list = nullptr;
  ~Lookup() {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};

std::shared_ptr<Lookup> Resolve(const Rfc2217Address& address) {
  auto lookup = std::make_shared<Lookup>();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  // A numeric address needs no lookup and no thread.
  if (::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &lookup->list) == 0) {
    lookup->finished = true;
    return lookup;
  }
  lookup->list = nullptr;
  std::thread([lookup, address] {
    addrinfo named{};
    named.ai_family = AF_UNSPEC;
    named.ai_socktype = SOCK_STREAM;
    named.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const int result = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &named, &list);
    std::lock_guard lock(lookup->mu);
    lookup->result = result;
    lookup->list = list;
    lookup->finished = true;
    lookup->done.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mu);
  lookup->done.wait_for(lock, kStepLimit, [&] { return lookup->finished; });
  return lookup;
}

// A connected socket to one of the addresses, or invalid with errno set (the
// last address's failure; ETIMEDOUT when its limit ran out).
UniqueFd Connect(const addrinfo* list, Clock::time_point deadline) {
  int lastError = ECONNREFUSED;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.Valid()) {
      lastError = errno;
      continue;
    }
    if (::connect(fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        lastError = errno;
        continue;
      }
      const int r = PollFor(fd.Get(), POLLOUT, deadline);
      if (r <= 0) {
        lastError = r == 0 ? ETIMEDOUT : errno;
        continue;
      }
      int soError = 0;
      socklen_t len = sizeof soError;
      ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soError, &len);
      if (soError != 0) {
        lastError = soError;
        continue;
      }
    }
    // The module's answers are single bytes that the update waits for: no
    // batching of small writes.
    const int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  errno = lastError;
  return UniqueFd();
}

class Rfc2217Line final : public SerialLine {
 public:
  Rfc2217Line(UniqueFd socket, UniqueFd kick, std::wstring name, std::string target)
      : socket_(std::move(socket)),
        fd_(socket_.Get()),
        kick_(std::move(kick)),
        name_(std::move(name)),
        target_(std::move(target)) {}

  // ---- opening ----

  // Negotiates the port control; false with `error` set (and traced).
  bool Negotiate(DWORD& error) {
    {
      std::lock_guard out(outMu_);
      telnet::Bytes opening = telnet::Opening();
      // Line events are off until the port's mask asks for them.
      telnet::AppendCommand(opening, telnet::kSetLineStateMask, {0});
      pending_ = std::move(opening);
    }
    if (!SendDuringOpen(error)) return false;
    const auto granted = [&] { return parser_.server().comPortGranted; };
    if (!ReadUntil(granted, Clock::now() + kStepLimit, "waiting for the port control", error)) return false;
    {
      std::lock_guard out(outMu_);
      telnet::AppendCommand(pending_, 0, {});  // SIGNATURE, asked with an empty value
    }
    if (!SendDuringOpen(error)) return false;
    const auto signed_ = [&] { return !parser_.server().signature.empty(); };
    if (!ReadUntil(signed_, Clock::now() + kSignatureWait, nullptr, error)) return false;
    std::string note = "connected";
    if (!parser_.server().signature.empty()) note += " to \"" + parser_.server().signature + "\"";
    TraceStep(name_, target_, note);
    return true;
  }

  // ---- the line ----

  DWORD Apply(const DCB& dcb) override {
    baud_ = dcb.BaudRate;
    DWORD error = ERROR_SUCCESS;
    std::vector<Outcome> outcomes = Confirm(telnet::SettingsCommands(dcb), "line settings", error);
    if (error != ERROR_SUCCESS) return error;
    askedTwoStopBits_ = false;
    for (const Outcome& o : outcomes) {
      if (o.confirmed()) continue;
      const telnet::Setting s = o.request.setting;
      if (s == telnet::Setting::StopSize && o.request.value == telnet::kStopOneAndHalf) {
        // What a local port does too: termios has no 1.5 stop bits, and 2 are
        // what the module's receiver takes in their place.
        if (!fallbackTold_.exchange(true))
          TraceStep(name_, target_, "1.5 stop bits " + o.Told() + "; asking for 2 stop bits, as a local port runs");
        telnet::Batch two;
        two.Add(telnet::kSetStopSize, telnet::Setting::StopSize, telnet::kStopTwo);
        two.Close();
        const std::vector<Outcome> again = Confirm(two, "stop bits", error);
        if (error != ERROR_SUCCESS) return error;
        if (!again.front().confirmed()) TraceStep(name_, target_, "2 stop bits " + again.front().Told());
        askedTwoStopBits_ = true;
        continue;
      }
      TraceStep(name_, target_, Describe(o.request) + " " + o.Told());
      // Bytes at another speed or in another frame reach the module as noise:
      // the line is not what was asked for.
      if (o.answered && (s == telnet::Setting::Baud || s == telnet::Setting::DataSize || s == telnet::Setting::Parity))
        return DeviceRefused(name_,
                             target_ + ": the server set " + Describe({s, o.value}) + ", not " + Describe(o.request),
                             ERROR_INVALID_PARAMETER);
    }
    return ERROR_SUCCESS;
  }

  // `duplink --check --connect`: the settings of `dcb` and which of them the
  // server confirms, with the stop-bits fallback as Apply makes it.
  void Check(const DCB& dcb, Rfc2217Confirmations& c) {
    {
      std::lock_guard lock(inMu_);
      c.server = parser_.server().signature;
    }
    baud_ = dcb.BaudRate;
    DWORD error = ERROR_SUCCESS;
    const std::vector<Outcome> outcomes = Confirm(telnet::SettingsCommands(dcb), "line settings", error);
    if (error != ERROR_SUCCESS) {
      c.failure = target_ + ": the settings could not be sent, error " + std::to_string(error);
      return;
    }
    for (const Outcome& o : outcomes) {
      const telnet::Setting s = o.request.setting;
      if (o.confirmed()) {
        c.confirmed.push_back(Describe(o.request));
        if (s == telnet::Setting::Dtr) c.dtr = true;
        if (s == telnet::Setting::Rts) c.rts = true;
        continue;
      }
      std::string told = Describe(o.request) + " (" +
                         (o.answered ? "it answered " + Describe({s, o.value}) : std::string("no answer"));
      if (o.answered && (s == telnet::Setting::Baud || s == telnet::Setting::DataSize || s == telnet::Setting::Parity))
        c.wrong = true;
      if (s == telnet::Setting::StopSize && o.request.value == telnet::kStopOneAndHalf) {
        telnet::Batch two;
        two.Add(telnet::kSetStopSize, telnet::Setting::StopSize, telnet::kStopTwo);
        two.Close();
        const std::vector<Outcome> again = Confirm(two, "stop bits", error);
        const bool confirmed = error == ERROR_SUCCESS && again.front().confirmed();
        told += confirmed ? ", 2 stop bits in their place: confirmed" : ", 2 stop bits in their place: not confirmed";
      }
      c.unconfirmed.push_back(told + ")");
    }
  }

  // The stop bits the server was asked for in place of 1.5; the rest as last set.
  void ReadBack(DCB& dcb) override {
    if (askedTwoStopBits_) dcb.StopBits = TWOSTOPBITS;
  }

  LineInput Read(BYTE* out, std::size_t max) override {
    LineInput in;
    if (max == 0) return in;
    std::lock_guard lock(inMu_);
    const std::size_t held = std::min(max, early_.size());
    if (held > 0) {
      std::memcpy(out, early_.data(), held);
      early_.erase(early_.begin(), early_.begin() + static_cast<std::ptrdiff_t>(held));
      in.bytes = held;
      if (held == max) {
        in.filled = true;
        return in;
      }
    }
    if (ended_) {
      // The end that a wait for answers met, after the data that came before it.
      if (held == 0) Ended(in);
      return in;
    }
    const std::size_t want = max - held;
    const ssize_t n = ::recv(fd_, out + held, want, MSG_DONTWAIT);
    if (n == 0) {
      Ended(in);
      return in;
    }
    if (n < 0) {
      Failed("read", in);
      return in;
    }
    if (Flooded(static_cast<std::size_t>(n))) {
      // Not the device's bytes: none of them is delivered.
      ServerFault("the server floods the line (over " + std::to_string(FloodLimit()) + " bytes in each of " +
                  std::to_string(kFloodWindows) + " s at " + std::to_string(baud_) + " baud): not the device's data");
      if (held == 0) Ended(in);
      return in;
    }
    telnet::Bytes reply;
    // In place: the data bytes are never more than the raw ones.
    in.bytes += parser_.Feed(out + held, static_cast<std::size_t>(n), out + held, in, reply);
    in.filled = static_cast<std::size_t>(n) == want;
    if (!reply.empty()) Queue(reply);
    if (parser_.broken()) {
      ServerFault(BrokenWords());
      // The data before the break is delivered; the next read tells the end.
      if (in.bytes == 0) Ended(in);
    }
    return in;
  }

  LineOutput Write(const BYTE* data, std::size_t size) override {
    LineOutput o;
    std::lock_guard out(outMu_);
    if (!SendPending(o)) return o;
    if (!pending_.empty()) return o;  // the socket is still full: nothing taken
    escaped_.clear();
    o.bytes = telnet::EscapeData(data, std::min(size, kChunk), escaped_, 2 * kChunk);
    const ssize_t n = ::send(fd_, escaped_.data(), escaped_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      o.bytes = 0;
      SendFailed(o);
      return o;
    }
    if (sent < escaped_.size()) {
      pending_.assign(escaped_.begin() + static_cast<std::ptrdiff_t>(sent), escaped_.end());
      Kick();
    }
    return o;
  }

  unsigned Wait(bool read, bool write, int wakeFd, std::optional<Clock::time_point> deadline) override {
    while (true) {
      if (read) {
        // Data (or the end) that a wait for answers took in is there to read now.
        std::lock_guard lock(inMu_);
        if (!early_.empty() || ended_) return kLineReadable;
      }
      bool queued;
      {
        std::lock_guard out(outMu_);
        queued = !pending_.empty();
      }
      pollfd fds[3] = {};
      fds[0].fd = fd_;
      fds[0].events = static_cast<short>((read ? POLLIN : 0) | (write || queued ? POLLOUT : 0));
      fds[1].fd = wakeFd;
      fds[1].events = POLLIN;
      fds[2].fd = kick_.Get();
      fds[2].events = POLLIN;
      const int r = PollUntil(fds, 3, deadline);
      if (r < 0) {
        if (errno == EINTR) continue;
        return kLineHangUp;
      }
      if (r == 0) return kLineTimeout;
      if (fds[2].revents & POLLIN) DrainKick();
      unsigned bits = 0;
      const short ev = fds[0].revents;
      // A closed or failed connection shows to the call that reads or writes it
      // next (data that came before the end is still delivered first).
      const bool ended = (ev & (POLLHUP | POLLERR | POLLNVAL)) != 0;
      if ((ev & POLLOUT) && queued) {
        std::lock_guard out(outMu_);
        LineOutput ignored;
        SendPending(ignored);
      }
      if (read && (ev & POLLIN || ended)) bits |= kLineReadable;
      if (write && (ev & POLLOUT || ended)) bits |= kLineWritable;
      if (!read && !write && ended) {
        bits |= kLineHangUp;
        NoteGone("the server closed the connection");
      }
      if (fds[1].revents & POLLIN) bits |= kLineWoken;
      if (bits != 0) return bits;
    }
  }

  DWORD Flush(bool rx, bool tx) override {
    if (rx) {
      std::lock_guard lock(inMu_);
      early_.clear();
      BYTE raw[4096];
      std::size_t dropped = 0;
      while (dropped < kPurgeDrain) {
        const ssize_t n = ::recv(fd_, raw, sizeof raw, MSG_DONTWAIT);
        if (n <= 0) break;  // nothing more now, or the end (the next read sees it)
        LineInput ignored;
        telnet::Bytes reply;
        parser_.Feed(raw, static_cast<std::size_t>(n), raw, ignored, reply);
        if (!reply.empty()) Queue(reply);
        dropped += static_cast<std::size_t>(n);
        if (parser_.broken()) break;  // the next read tells it
      }
    }
    // The server's own buffers: what its device has sent and the client not yet
    // received, what the client has sent and its device not yet.
    const BYTE which = rx && tx ? telnet::kPurgeBoth : rx ? telnet::kPurgeReceive : telnet::kPurgeTransmit;
    telnet::Bytes command;
    telnet::AppendCommand(command, telnet::kPurgeData, {which});
    return Command(command, "purge");
  }

  DWORD Escape(DWORD function) override {
    BYTE code = 0;
    BYTE command = telnet::kSetControl;
    switch (function) {
      case SETDTR: code = telnet::kControlDtrOn; break;
      case CLRDTR: code = telnet::kControlDtrOff; break;
      case SETRTS: code = telnet::kControlRtsOn; break;
      case CLRRTS: code = telnet::kControlRtsOff; break;
      case SETBREAK: code = telnet::kControlBreakOn; break;
      case CLRBREAK: code = telnet::kControlBreakOff; break;
      // As on a tty (tcflow TCIOFF / TCION): the far end is asked to stop or
      // go on sending to this port.
      case SETXOFF: command = telnet::kFlowControlSuspend; break;
      case SETXON: command = telnet::kFlowControlResume; break;
      default: return ERROR_INVALID_PARAMETER;
    }
    const bool modemLine = function == SETDTR || function == CLRDTR || function == SETRTS || function == CLRRTS;
    if (!modemLine) {
      telnet::Bytes bytes;
      if (command == telnet::kSetControl)
        telnet::AppendCommand(bytes, command, {code});
      else
        telnet::AppendCommand(bytes, command, {});
      return Command(bytes, "control");
    }
    // DTR and RTS may reset the module: carried out only when the server says so.
    const bool dtr = function == SETDTR || function == CLRDTR;
    telnet::Batch batch;
    batch.Add(telnet::kSetControl, dtr ? telnet::Setting::Dtr : telnet::Setting::Rts, code);
    batch.Close();
    DWORD error = ERROR_SUCCESS;
    const std::vector<Outcome> outcomes = Confirm(batch, "control", error);
    if (error != ERROR_SUCCESS) return error;
    const Outcome& o = outcomes.front();
    if (o.confirmed()) return ERROR_SUCCESS;
    TraceStep(name_, target_, Describe(o.request) + " " + o.Told());
    NoteDeviceFailure(std::string(dtr ? "DTR" : "RTS") + " not confirmed by " + target_ +
                      (o.answered ? " (it answered " + Describe({o.request.setting, o.value}) + ")" : ""));
    return o.answered ? ERROR_GEN_FAILURE : ERROR_TIMEOUT;
  }

  DWORD InputQueued() override {
    int n = 0;
    const DWORD socket = ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0 ? static_cast<DWORD>(n) : 0;
    std::lock_guard lock(inMu_);
    return socket + static_cast<DWORD>(early_.size());
  }

  DWORD OutputQueued() override {
    int n = 0;
    const DWORD socket = ::ioctl(fd_, SIOCOUTQ, &n) == 0 && n > 0 ? static_cast<DWORD>(n) : 0;
    std::lock_guard out(outMu_);
    return socket + static_cast<DWORD>(pending_.size());
  }

  void WatchLineEvents(bool on) override {
    telnet::Bytes command;
    telnet::AppendCommand(command, telnet::kSetLineStateMask, {on ? telnet::kLineErrors : BYTE{0}});
    Command(command, "line-state mask");
  }

  void Release() override {
    // What is still queued goes out first; then the end of the stream, which
    // the server takes as the client's close.
    SendQueued(Clock::now() + milliseconds(1000));
    ::shutdown(fd_, SHUT_WR);
  }

 private:
  // ---- output (outMu_) ----

  // Sends as much of the queue as the socket takes; false when the connection
  // has failed (`o` says how).
  bool SendPending(LineOutput& o) {
    while (!pending_.empty()) {
      const ssize_t n = ::send(fd_, pending_.data(), pending_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      SendFailed(o);
      return false;
    }
    return true;
  }

  void SendFailed(LineOutput& o) {
    if (errno == EPIPE || errno == ECONNRESET || errno == ETIMEDOUT || errno == EHOSTUNREACH || errno == ENETDOWN ||
        errno == ENETUNREACH || errno == ENOTCONN) {
      o.hungUp = true;
      o.error = ERROR_IO_DEVICE;
      const int e = errno;
      TraceErrnoOnce("write");
      NoteGone(std::string("write: ") + std::strerror(e));
    } else {
      o.error = DeviceErrorFromErrno(name_, target_, "write", errno);
    }
  }

  // Appends `bytes` to the queue and sends what the socket takes now (answers
  // to the server's negotiation, from the read path).
  void Queue(const telnet::Bytes& bytes) {
    std::lock_guard out(outMu_);
    const bool wasEmpty = pending_.empty();
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    LineOutput ignored;
    SendPending(ignored);
    if (wasEmpty && !pending_.empty()) Kick();
  }

  // Sends the queue, waiting for room up to `deadline`.
  DWORD SendQueued(Clock::time_point deadline) {
    std::unique_lock out(outMu_);
    while (true) {
      LineOutput o;
      if (!SendPending(o)) return o.error;
      if (pending_.empty()) return ERROR_SUCCESS;
      out.unlock();
      const int r = PollFor(fd_, POLLOUT, deadline);
      out.lock();
      if (r == 0) return ERROR_TIMEOUT;
    }
  }

  // A COM-PORT-OPTION command: queued behind what is already on its way and
  // sent, waiting for room up to kStepLimit.
  DWORD Command(const telnet::Bytes& bytes, const char* what) {
    {
      std::lock_guard out(outMu_);
      pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    }
    const DWORD e = SendQueued(Clock::now() + kStepLimit);
    if (e == ERROR_TIMEOUT)
      TraceStep(name_, target_, std::string(what) + ": the server takes nothing (no room to send)");
    return e;
  }

  void Kick() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(kick_.Get(), &one, sizeof one);
  }
  void DrainKick() {
    std::uint64_t value;
    [[maybe_unused]] const ssize_t n = ::read(kick_.Get(), &value, sizeof value);
  }

  // ---- confirmation of settings ----

  static std::size_t Index(telnet::Setting s) { return static_cast<std::size_t>(s); }

  // One setting of a batch: what the server last answered for it, if anything.
  struct Outcome {
    telnet::Request request;
    bool answered = false;
    DWORD value = 0;
    bool closed = false;  // the batch's closing query was answered
    bool confirmed() const { return answered && value == request.value; }
    std::string Told() const {
      if (answered) return "not confirmed by the server (it answered " + Describe({request.setting, value}) + ")";
      return closed ? std::string("not confirmed by the server (no answer)")
                    : "not confirmed by the server (no answer within " + std::to_string(kAnswerLimit.count()) + " ms)";
    }
  };

  // A setting and its value in words ("115200 baud", "1.5 stop bits", "DTR on").
  static std::string Describe(const telnet::Request& r) {
    using telnet::Setting;
    static constexpr const char* kParity[] = {"no parity", "odd parity", "even parity", "mark parity", "space parity"};
    switch (r.setting) {
      case Setting::Baud: return std::to_string(r.value) + " baud";
      case Setting::DataSize: return std::to_string(r.value) + " data bits";
      case Setting::Parity:
        if (r.value >= 1 && r.value <= 5) return kParity[r.value - 1];
        break;
      case Setting::StopSize:
        if (r.value == telnet::kStopOne) return "1 stop bit";
        if (r.value == telnet::kStopTwo) return "2 stop bits";
        if (r.value == telnet::kStopOneAndHalf) return "1.5 stop bits";
        break;
      case Setting::Flow:
        if (r.value == telnet::kControlNoFlow) return "no flow control";
        if (r.value == telnet::kControlXonXoff) return "XON/XOFF flow control";
        if (r.value == telnet::kControlHardware) return "hardware flow control";
        break;
      case Setting::Dtr: return r.value == telnet::kControlDtrOn ? "DTR on" : "DTR off";
      case Setting::Rts: return r.value == telnet::kControlRtsOn ? "RTS on" : "RTS off";
      default: break;
    }
    return std::string(telnet::SettingName(r.setting)) + " " + std::to_string(r.value);
  }

  // Sends the batch and waits for its answers (see the top); an outcome per
  // request. `error` is set when the commands could not be sent.
  std::vector<Outcome> Confirm(const telnet::Batch& batch, const char* what, DWORD& error) {
    std::lock_guard confirming(confirmMu_);
    std::array<std::uint32_t, telnet::kSettingCount> before{}, expected{};
    {
      std::lock_guard lock(inMu_);
      for (std::size_t i = 0; i < telnet::kSettingCount; ++i) before[i] = parser_.server().answers[i].count;
    }
    for (const telnet::Request& r : batch.requests) ++expected[Index(r.setting)];
    const std::size_t baud = Index(telnet::Setting::Baud);
    // Answers of the speed that earlier batches are still owed come first: a
    // batch that ended once its settings were answered has not waited for its
    // closing query's.
    const std::uint32_t owed = owedSpeedAnswers_;
    expected[baud] += owed;
    std::vector<Outcome> outcomes;
    error = Command(batch.bytes, what);
    if (error != ERROR_SUCCESS) return outcomes;
    const auto deadline = Clock::now() + kAnswerLimit;
    std::optional<Clock::time_point> closedAt;
    while (true) {
      bool all = true, closed = false, over = false;
      {
        std::lock_guard lock(inMu_);
        over = TakeIn() >= 0;
        const auto& a = parser_.server().answers;
        for (std::size_t i = 0; i < telnet::kSettingCount; ++i)
          if (a[i].count - before[i] < expected[i]) all = false;
        closed = a[baud].count - before[baud] > expected[baud];
      }
      if (all || over) break;
      const auto now = Clock::now();
      if (closed && !closedAt) closedAt = now;
      const auto until = closedAt ? std::min(deadline, *closedAt + kAnswerGrace) : deadline;
      if (now >= until) break;
      PollFor(fd_, POLLIN, std::min(until, now + kAnswerSlice));
    }
    std::lock_guard lock(inMu_);
    const auto& a = parser_.server().answers;
    const std::uint32_t speedAnswers = a[baud].count - before[baud];
    const bool closed = speedAnswers > expected[baud];
    owedSpeedAnswers_ = expected[baud] + 1 - std::min(speedAnswers, expected[baud] + 1);
    for (const telnet::Request& r : batch.requests) {
      const auto& answer = a[Index(r.setting)];
      const std::uint32_t owedHere = r.setting == telnet::Setting::Baud ? owed : 0;
      outcomes.push_back({r, answer.count - before[Index(r.setting)] > owedHere, answer.value, closed});
    }
    return outcomes;
  }

  // ---- input (the port's receive side, and waits for answers: inMu_) ----

  // One non-blocking read into the parser, its data kept in early_ for the
  // port's next reads: -1 while the connection lasts (or nothing came), else 0
  // (end of stream) or the errno it ended with. A broken stream is the
  // server's fault and ends the connection.
  int TakeIn() {
    if (ended_) return endErr_;
    BYTE raw[4096];
    const ssize_t n = ::recv(fd_, raw, sizeof raw, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return -1;
    if (n <= 0) {
      ended_ = true;
      endErr_ = n < 0 ? errno : 0;
      return endErr_;
    }
    LineInput ignored;
    telnet::Bytes reply;
    const std::size_t data = parser_.Feed(raw, static_cast<std::size_t>(n), raw, ignored, reply);
    const bool wasEmpty = early_.empty();
    early_.insert(early_.end(), raw, raw + data);
    if (!reply.empty()) Queue(reply);
    if (parser_.broken()) {
      ServerFault(BrokenWords());
      return endErr_;
    }
    // A reader blocked on the socket looks at early_ again.
    if (wasEmpty && !early_.empty()) Kick();
    return -1;
  }

  // The connection ended, for the port: a hang-up, traced once, with its
  // reason as the calling thread's device failure (errors.h) and the latest
  // failure note (failure_note.h), which the update's "went away" tells.
  void Ended(LineInput& in) {
    ended_ = true;
    in.hungUp = true;
    std::string words;
    if (!fault_.empty()) {
      words = fault_;
    } else if (endErr_ == 0) {
      TraceOnce("the server closed the connection");
      words = "the server closed the connection";
    } else {
      errno = endErr_;
      TraceErrnoOnce("read");
      words = std::string("read: ") + std::strerror(endErr_);
    }
    NoteGone(words);
  }

  // Why the connection ended, noted once, by whichever call met the end
  // first (a read, a write, a wait).
  void NoteGone(const std::string& words) {
    if (goneNoted_.exchange(true)) return;
    NoteDeviceFailure(target_ + ": " + words);
    NoteFailure(target_ + ": " + words);
  }

  // The server has broken the stream: the connection is ended from this side
  // (nothing more is read from it), and every call after tells `words`.
  void ServerFault(const std::string& words) {
    if (ended_) return;
    ended_ = true;
    endErr_ = 0;
    fault_ = words;
    if (!endTraced_.exchange(true)) TraceStep(name_, target_, words + "; connection ended");
    // Before any write meets the shut connection and notes that instead.
    NoteGone(words);
    ::shutdown(fd_, SHUT_RDWR);
  }

  static std::string BrokenWords() {
    return "the server broke the telnet stream (a subnegotiation of more than " +
           std::to_string(telnet::kSubnegotiationLimit) + " bytes without its end)";
  }

  std::size_t FloodLimit() const {
    return std::max(kFloodFloor, kFloodFactor * static_cast<std::size_t>(baud_.load()) / 10);
  }

  // Counts `n` raw bytes into the flood windows; true when the server floods.
  bool Flooded(std::size_t n) {
    const auto now = Clock::now();
    if (now - windowStart_ >= kFloodWindow) {
      // Windows over the limit count only one after the other.
      const bool adjacent = now - windowStart_ < 2 * kFloodWindow;
      overWindows_ = adjacent && windowBytes_ > FloodLimit() ? overWindows_ + 1 : 0;
      windowStart_ = now;
      windowBytes_ = 0;
    }
    windowBytes_ += n;
    // Over the limit for kFloodWindows windows, or that many times over in one.
    return windowBytes_ > FloodLimit() * kFloodWindows ||
           (windowBytes_ > FloodLimit() && overWindows_ + 1 >= kFloodWindows);
  }

  void Failed(const char* call, LineInput& in) {
    if (errno == EAGAIN || errno == EINTR) return;
    if (errno == ECONNRESET || errno == ETIMEDOUT || errno == EHOSTUNREACH || errno == ENETDOWN ||
        errno == ENETUNREACH || errno == ENOTCONN) {
      in.hungUp = true;
      const int e = errno;
      TraceErrnoOnce(call);
      NoteGone(std::string(call) + ": " + std::strerror(e));
    } else {
      in.error = DeviceErrorFromErrno(name_, target_, call, errno);
    }
  }

  // Reads and parses until `done` holds, the deadline passes or the
  // connection ends. Data bytes are kept for the first reads. False with
  // `error` set when the connection ended, or when `waiting` names what did
  // not come in time (a null `waiting`: the deadline is not a failure).
  template <typename Done>
  bool ReadUntil(const Done& done, Clock::time_point deadline, const char* waiting, DWORD& error) {
    while (!done()) {
      if (parser_.server().comPortRefused) {
        error =
            OpenFailed(name_, target_, "the server refused the port control (COM-PORT-OPTION): not an RFC 2217 port",
                       ERROR_NOT_SUPPORTED);
        return false;
      }
      const int r = PollFor(fd_, POLLIN, deadline);
      if (r == 0) {
        if (waiting == nullptr) return true;
        error = OpenFailed(name_, target_,
                           std::string("no answer within ") + std::to_string(kStepLimit.count()) + " s " + waiting,
                           ERROR_TIMEOUT);
        return false;
      }
      const int ended = TakeInDuringOpen();
      if (ended >= 0) {
        error = Closed(ended);
        return false;
      }
    }
    return true;
  }

  // One read during the open, its data kept for the first reads: -1 while the
  // connection lasts, else 0 (end of stream) or the errno it ended with.
  int TakeInDuringOpen() {
    std::lock_guard lock(inMu_);
    return TakeIn();
  }

  // Sends the queue during the open. A server that has already closed (it
  // may not have read what was sent: then the close is a reset and the send
  // fails) has said why in what it sent before: that is read and traced.
  bool SendDuringOpen(DWORD& error) {
    error = SendQueued(Clock::now() + kStepLimit);
    if (error == ERROR_TIMEOUT)
      error = OpenFailed(name_, target_, "no room to send within " + std::to_string(kStepLimit.count()) + " s",
                         ERROR_TIMEOUT);
    if (error == ERROR_IO_DEVICE) {
      int ended = -1;
      while (ended < 0 && PollFor(fd_, POLLIN, Clock::now() + milliseconds(100)) > 0) ended = TakeInDuringOpen();
      error = Closed(ended < 0 ? ECONNRESET : ended);
    }
    return error == ERROR_SUCCESS;
  }

  // The connection ended during the open (`err`: 0 at the end of the stream).
  // What the server said before it closed is its reason (ser2net: "Device
  // open failure: ...").
  DWORD Closed(int err) {
    std::lock_guard lock(inMu_);
    if (!fault_.empty()) return OpenFailed(name_, target_, fault_, ERROR_DEV_NOT_EXIST);
    std::string said(early_.begin(), early_.end());
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    std::string text = "the server closed the connection";
    if (err != 0 && said.empty()) text += std::string(": ") + std::strerror(err);
    if (!said.empty()) text += ": \"" + said + "\"";
    return OpenFailed(name_, target_, text, ERROR_DEV_NOT_EXIST);
  }

  void TraceOnce(const std::string& text) {
    if (!endTraced_.exchange(true)) TraceStep(name_, target_, text);
  }
  void TraceErrnoOnce(const char* call) {
    const int e = errno;
    if (!endTraced_.exchange(true)) DeviceErrorFromErrno(name_, target_, call, e);
  }

  const UniqueFd socket_;
  const int fd_;  // socket_'s descriptor
  // Wakes the waiting threads when the queue fills (see the top).
  const UniqueFd kick_;
  const std::wstring name_;   // "COM1:", for the trace
  const std::string target_;  // "rfc2217://HOST:PORT"
  std::atomic<bool> endTraced_{false};
  std::atomic<bool> goneNoted_{false};

  // Receive side: the port's reads, purges and the waits for answers, one at a
  // time (held across non-blocking reads only).
  std::mutex inMu_;
  telnet::Parser parser_;
  telnet::Bytes early_;  // data bytes that came during the open or a wait for answers
  bool ended_ = false;   // the connection has ended (endErr_: 0, or the errno)
  int endErr_ = 0;
  std::string fault_;  // the server's fault that ended it, if that is why
  // Flood windows (see the top).
  Clock::time_point windowStart_{};
  std::size_t windowBytes_ = 0;
  std::size_t overWindows_ = 0;

  // One wait for answers at a time; answers of the speed that the batches
  // sent so far are still owed (confirmMu_).
  std::mutex confirmMu_;
  std::uint32_t owedSpeedAnswers_ = 0;
  // Settings: the speed last asked for (the flood bound), the stop-bits
  // fallback's state.
  std::atomic<DWORD> baud_{9600};  // the driver's default until SetCommState
  std::atomic<bool> fallbackTold_{false};
  std::atomic<bool> askedTwoStopBits_{false};

  // Output: the queue and the write's scratch buffer. Held across
  // non-blocking sends only.
  std::mutex outMu_;
  telnet::Bytes pending_;
  telnet::Bytes escaped_;
};

}  // namespace

std::string Rfc2217AddressProblem(const std::string& target) {
  Rfc2217Address address;
  std::string why;
  if (!ParseRfc2217(target, address, why)) return why;
  const std::shared_ptr<Lookup> lookup = Resolve(address);
  std::lock_guard lock(lookup->mu);
  if (!lookup->finished)
    return "resolve " + address.host + ": no answer within " + std::to_string(kStepLimit.count()) + " s";
  if (lookup->result != 0 || lookup->list == nullptr)
    return "resolve " + address.host + ": " + ::gai_strerror(lookup->result);
  return {};
}

namespace {

// The connected and negotiated line, or null with `error` set (and traced).
std::unique_ptr<Rfc2217Line> ConnectLine(const std::wstring& name, const std::string& target, DWORD& error) {
  Rfc2217Address address;
  std::string why;
  if (!ParseRfc2217(target, address, why)) {
    error = OpenFailed(name, target, why, ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  const std::shared_ptr<Lookup> lookup = Resolve(address);
  const addrinfo* list = nullptr;
  {
    std::lock_guard lock(lookup->mu);
    if (!lookup->finished) {
      error = OpenFailed(name, target,
                         "resolve " + address.host + ": no answer within " + std::to_string(kStepLimit.count()) + " s",
                         ERROR_TIMEOUT);
      return nullptr;
    }
    if (lookup->result != 0 || lookup->list == nullptr) {
      error = OpenFailed(name, target, "resolve " + address.host + ": " + ::gai_strerror(lookup->result),
                         ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    list = lookup->list;
  }
  UniqueFd socket = Connect(list, Clock::now() + kStepLimit);
  if (!socket.Valid()) {
    const int e = errno;
    error = DeviceErrorFromErrno(name, target, "connect", e);
    return nullptr;
  }
  UniqueFd kick(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!kick.Valid()) {
    error = DeviceErrorFromErrno(name, target, "eventfd", errno);
    return nullptr;
  }
  auto line = std::make_unique<Rfc2217Line>(std::move(socket), std::move(kick), name, target);
  if (!line->Negotiate(error)) return nullptr;
  return line;
}

}  // namespace

std::shared_ptr<handles::Object> OpenRfc2217(const std::wstring& name, const std::string& target, DWORD& error) {
  std::unique_ptr<Rfc2217Line> line = ConnectLine(name, target, error);
  if (!line) return nullptr;
  return std::make_shared<SerialPort>(name, std::move(line), DriverDefaultDcb());
}

Rfc2217Confirmations ConfirmRfc2217(const std::wstring& name, const std::string& target, const DCB& dcb) {
  Rfc2217Confirmations c;
  DWORD error = ERROR_SUCCESS;
  std::unique_ptr<Rfc2217Line> line = ConnectLine(name, target, error);
  if (!line) {
    c.failure = ToUtf8(LastDeviceFailure());
    if (c.failure.empty()) c.failure = target + ": error " + std::to_string(error);
    return c;
  }
  line->Check(dcb, c);
  line->Release();
  return c;
}

}  // namespace platform::linuxdev
