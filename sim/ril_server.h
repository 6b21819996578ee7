// The radio interface service "RIL1:" on a Unix-domain stream socket.
//
// One client at a time, like a device opened without sharing: a connection gets
// a 4-byte greeting, 0 when it is the client, otherwise the platform error code
// why not (32, sharing violation), after which the service closes it. A client
// sends requests (u32 code, u32 input length, input, u32 output capacity) and
// gets one answer each (u32 success, u32 error code, u32 output length, output),
// all little-endian; closing the connection ends it. A frame with a length over
// 64 KiB is malformed and closes the connection. docs/ril-protocol.md has the
// whole protocol.
//
// The reset requests reset the module at once. The answer goes out at once too
// (a driver that only starts the reset), or, with `reply_after_boot`, only once
// the module has restarted (a driver that answers when the reset is done);
// meanwhile the connection's further requests wait their turn.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event_loop.h"
#include "report.h"

namespace q731 {

inline constexpr std::uint32_t kRilSuspend = 0x03001F80;
inline constexpr std::uint32_t kRilResume = 0x03001F84;
inline constexpr std::uint32_t kRilReset = 0x03001F88;
inline constexpr std::uint32_t kRilHardwareReset = 0x03001FE8;
inline constexpr std::uint32_t kRilHangUpAll = 0x030001FC;

inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kRilFrameLimit = 64 * 1024;

class RilServer : public Source {
 public:
  // Resets the module; returns when its restart is over.
  using ResetHook = std::function<TimePoint(bool hardware, TimePoint t)>;

  RilServer(const std::string& socket_path, bool refuse_hangup, bool reply_after_boot, Report& report,
            ResetHook on_reset);
  ~RilServer() override;

  void Tick(TimePoint now) override;
  void Arm(PollSet& set, TimePoint now) override;

 private:
  struct Client {
    UniqueFd fd;
    std::uint64_t id = 0;
    std::vector<std::uint8_t> in, out;
    bool eof = false;  // the client sent its last byte; answers still go out
    bool closing = false;
    // An answer held until the module's restart is over (reply_after_boot).
    std::vector<std::uint8_t> held;
    std::optional<TimePoint> held_until;
  };

  void Accept();
  void OnClient(short revents);
  void Parse();
  void Answer(std::uint32_t success, std::uint32_t error, std::uint32_t out_len);
  // Sends what is queued for the client as far as the socket takes it now.
  bool TrySend();
  void Drop(const char* why);

  // Sends a held answer once its time has come, and goes on with the requests behind it.
  void ReleaseHeld(TimePoint now);

  std::string path_;
  bool refuse_hangup_;
  bool reply_after_boot_;
  Report& report_;
  ResetHook on_reset_;
  UniqueFd listen_;
  std::unique_ptr<Client> client_;
  std::uint64_t next_id_ = 1;
};

}  // namespace q731
