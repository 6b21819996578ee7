#include "ril_server.h"

#include <algorithm>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>

namespace q731 {
namespace {

std::uint32_t GetU32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// Appends the low byte first, so 32 goes out as 20 00 00 00 in hex, whatever the host's byte
// order.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

const char* RequestName(std::uint32_t code) {
  switch (code) {
    case kRilSuspend: return "suspend";
    case kRilResume: return "resume";
    case kRilReset: return "reset_module";
    case kRilHardwareReset: return "hardware_reset_module";
    case kRilHangUpAll: return "hang_up_all";
    default: return "unknown";
  }
}

// A client that sends requests but never reads its answers is cut off here.
constexpr std::size_t kOutLimit = 1024 * 1024;

}  // namespace

RilServer::RilServer(const std::string& socket_path, bool refuse_hangup, bool reply_after_boot, Report& report,
                     ResetHook on_reset)
    : path_(socket_path),
      refuse_hangup_(refuse_hangup),
      reply_after_boot_(reply_after_boot),
      report_(report),
      on_reset_(std::move(on_reset)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path)
    throw std::runtime_error("radio interface socket path too long (" + std::to_string(path_.size()) +
                             " bytes, at most " + std::to_string(sizeof addr.sun_path - 1) + "): " + path_);
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listen_) throw SysError("socket for " + path_);
  ::unlink(path_.c_str());  // a socket file left by an earlier run
  if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw SysError("bind " + path_);
  if (::listen(listen_.get(), 8) != 0) throw SysError("listen " + path_);
}

RilServer::~RilServer() { ::unlink(path_.c_str()); }

void RilServer::Tick(TimePoint now) {
  if (client_ && client_->closing) client_.reset();
  if (client_) ReleaseHeld(now);
}

void RilServer::ReleaseHeld(TimePoint now) {
  if (!client_->held_until || now < *client_->held_until) return;
  client_->held_until.reset();
  client_->out.insert(client_->out.end(), client_->held.begin(), client_->held.end());
  client_->held.clear();
  if (!TrySend()) return;
  Parse();  // the requests that came meanwhile
}

void RilServer::Arm(PollSet& set, TimePoint /*now*/) {
  set.Watch(listen_.get(), POLLIN, [this](short) { Accept(); });
  if (!client_ || client_->closing) return;
  if (client_->held_until) set.WakeAt(*client_->held_until);
  short events = 0;
  if (!client_->eof && client_->out.size() < kOutLimit) events |= POLLIN;  // hold back a client that does not read
  if (!client_->out.empty()) events |= POLLOUT;
  set.Watch(client_->fd.get(), events, [this](short revents) { OnClient(revents); });
}

void RilServer::Accept() {
  for (;;) {
    UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;  // EAGAIN, or a connection that went away before it was taken
    ++report_.ril_connections;
    report_.Touch();
    // A client marked closing no longer counts as busy, so a new connection can take its place
    // before Tick has run.
    if (client_ && !client_->closing) {
      // Busy: tell why and close. The greeting is queued before the close, so the
      // refused client reads it before it sees the end.
      std::vector<std::uint8_t> greeting;
      PutU32(greeting, kErrorSharingViolation);
      [[maybe_unused]] auto n = ::send(fd.get(), greeting.data(), greeting.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ++report_.ril_busy_refusals;
      continue;
    }
    client_ = std::make_unique<Client>();
    client_->fd = std::move(fd);
    // Only accepted clients use up an id, while ril_connections also counts the refused ones.
    client_->id = next_id_++;
    PutU32(client_->out, 0);  // greeting: accepted
    TrySend();
  }
}

// Only "malformed" and "mid_request" have counters; any other reason, such as "gone", just ends
// the connection. The closing flag makes Parse, Arm and OnClient leave the client alone from here
// on.
void RilServer::Drop(const char* why) {
  if (!client_) return;
  if (std::strcmp(why, "malformed") == 0) ++report_.ril_malformed;
  if (std::strcmp(why, "mid_request") == 0) ++report_.ril_dropped_mid_request;
  client_->closing = true;
  client_->fd.reset();
  report_.Touch();
}

void RilServer::OnClient(short revents) {
  if (!client_ || client_->closing) return;
  if (client_->eof && (revents & (POLLHUP | POLLERR))) return Drop("gone");  // gone before reading its answers
  if ((revents & POLLOUT) && !TrySend()) return;
  if (!client_->eof && (revents & (POLLIN | POLLHUP | POLLERR))) {
    std::uint8_t buf[16 * 1024];
    const ssize_t n = ::recv(client_->fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      client_->in.insert(client_->in.end(), buf, buf + n);
      Parse();
    } else if (n == 0) {
      // The client closed: the connection ends once the answers it asked for
      // have gone out; a half-sent request is dropped.
      if (!client_->in.empty()) return Drop("mid_request");
      client_->eof = true;
      if (client_->out.empty() && !client_->held_until) return Drop("gone");
    } else if (errno != EAGAIN && errno != EINTR) {
      return Drop(client_->in.empty() ? "gone" : "mid_request");
    }
  }
}

void RilServer::Parse() {
  while (client_ && !client_->closing && !client_->held_until) {
    auto& in = client_->in;
    if (in.size() < 8) return;
    const std::uint32_t code = GetU32(in.data());
    const std::uint32_t in_len = GetU32(in.data() + 4);
    if (in_len > kRilFrameLimit) return Drop("malformed");
    if (in.size() < 8 + std::size_t{in_len} + 4) return;
    const std::uint32_t out_cap = GetU32(in.data() + 8 + in_len);
    if (out_cap > kRilFrameLimit) return Drop("malformed");

    const TimePoint now = Clock::now();
    RilRequestRecord rec;
    rec.name = RequestName(code);
    rec.code = code;
    rec.input_length = in_len;
    rec.input_all_zero = std::all_of(in.begin() + 8, in.begin() + 8 + in_len, [](std::uint8_t b) { return b == 0; });
    rec.output_capacity = out_cap;
    rec.connection = client_->id;
    rec.time_ms = report_.Ms(now);
    in.erase(in.begin(), in.begin() + 8 + in_len + 4);

    std::uint32_t success = 1, error = 0, out_len = 0;
    std::optional<TimePoint> restarted;
    switch (code) {
      case kRilSuspend: report_.radio_suspended = true; break;
      case kRilResume: report_.radio_suspended = false; break;
      case kRilReset: restarted = on_reset_(false, now); break;
      case kRilHardwareReset: restarted = on_reset_(true, now); break;
      case kRilHangUpAll:
        if (refuse_hangup_) {
          success = 0;
          error = kErrorGenFailure;
        } else {
          out_len = std::min<std::uint32_t>(4, out_cap);
        }
        break;
      default:
        success = 0;
        error = kErrorNotSupported;
        break;
    }
    rec.accepted = success == 1;
    rec.error = error;
    rec.output_length = out_len;
    report_.ril_requests.push_back(rec);
    report_.Touch();
    if (reply_after_boot_ && restarted && *restarted > now) {
      // The answer waits for the restart; so does everything behind it.
      const std::size_t before = client_->out.size();
      Answer(success, error, out_len);
      client_->held.assign(client_->out.begin() + static_cast<std::ptrdiff_t>(before), client_->out.end());
      client_->out.resize(before);
      client_->held_until = *restarted;
      return;
    }
    Answer(success, error, out_len);
    // Out at once: the run may end on this very request (--exit-after-firmware).
    if (!TrySend()) return;
  }
}

// Returns false only when the client has been dropped. A partial send is a success: if 12 of 30
// queued bytes go out, the other 18 wait for POLLOUT.
bool RilServer::TrySend() {
  if (client_->out.empty()) return true;
  const ssize_t n = ::send(client_->fd.get(), client_->out.data(), client_->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) {
    client_->out.erase(client_->out.begin(), client_->out.begin() + n);
    // The peer has finished sending and now has its last answer, so nothing is left to keep the
    // connection for.
    if (client_->eof && client_->out.empty()) {
      Drop("gone");
      return false;
    }
  } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
    Drop(client_->in.empty() ? "gone" : "mid_request");
    return false;
  }
  return true;
}

void RilServer::Answer(std::uint32_t success, std::uint32_t error, std::uint32_t out_len) {
  auto& out = client_->out;
  PutU32(out, success);
  PutU32(out, error);
  PutU32(out, out_len);
  out.insert(out.end(), out_len, 0);  // hang-up's 4 bytes: all zero, the caller ignores them
}

}  // namespace q731
