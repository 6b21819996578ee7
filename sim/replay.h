// The module's side of a recording, played back (--replay FILE.pcapng): the
// simulator answers what the recorded module answered, once the tool under
// test has sent what the recorded tool sent before that answer (and has asked
// for the module's reset where the recorded one did), with the recorded pause
// or at once (--replay-fast). It needs no images and keeps no module state:
// a recorded refusal is the recorded bytes, a recorded silence is no bytes.
//
// The recording is cut into steps on "COM1:": the tool's bytes (expected), the
// module's bytes (answers) and the resets ("radio request reset: done"
// landmarks). The caster's single 0x55 writes stretch: a run of them matches
// however many 0x55 the tool casts there, since their number follows the
// clock, not the protocol. Every other byte must be the recorded one. The
// first that is not is the departure, kept for the report (its frame, the
// bytes expected there and the bytes received); the replay then goes on by
// position, so the tool's run ends as it would have.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "basics.h"
#include "event_loop.h"
#include "pcapng.h"
#include "report.h"

namespace q731 {

struct ReplayStep {
  enum class Kind { Expect, Answer, Reset };
  Kind kind = Kind::Expect;
  std::string bytes;                                          // Expect, Answer
  bool elastic = false;                                       // Expect: a run of the caster's 0x55
  std::uint32_t frame = 0;                                    // the packet it came from (Expect: where `bytes` begin)
  std::vector<std::pair<std::size_t, std::uint32_t>> frames;  // Expect: offset in `bytes` -> frame
  std::uint64_t time_us = 0;  // when it was recorded (Expect: its first packet; a run: its first 0x55)
};

// The steps of FILE's "COM1:" interface; throws std::runtime_error when it
// has none or cannot be played (bytes summarised under the size bound).
std::vector<ReplayStep> ReplayScript(const PcapngRecording& recording, const std::string& file);

class ReplayLine : public Source {
 public:
  ReplayLine(int master_fd, std::vector<ReplayStep> steps, bool fast, std::string file, Report& report, TimePoint now);

  // A reset request (radio interface or reset line); the time the restart is over.
  TimePoint Reset(bool hardware, TimePoint t);
  bool departed() const { return departure_.has_value(); }
  // The report's last word on the playback, with the final byte counts.
  void Finish() { report_.replay = ReportJson(); }
  nlohmann::json ReportJson() const;

  void Tick(TimePoint now) override;
  void Arm(PollSet& set, TimePoint now) override;

 private:
  struct Departure {
    std::uint32_t frame = 0;
    std::size_t offset = 0;  // in the tool's bytes of the recording
    std::string expected, received;
    double time_ms = 0;
  };

  bool CastRunOver() const;
  void Read(TimePoint now);
  void Advance(TimePoint now);
  void Take(const std::uint8_t* data, std::size_t n, TimePoint now);
  void Depart(const ReplayStep& step, std::size_t at, const std::uint8_t* data, std::size_t n, TimePoint now);
  void Flush(TimePoint now);

  void Publish();

  int fd_;
  Report& report_;
  std::vector<ReplayStep> steps_;
  bool fast_;
  std::string file_;
  TimePoint origin_;
  std::size_t pos_ = 0;        // the first step not yet through
  std::size_t offset_ = 0;     // how much of an Expect step has come
  std::size_t cast_seen_ = 0;  // 0x55 taken by the elastic step at pos_
  bool cast_tail_ = false;     // the last step through was a run of 0x55: more of them are still the caster's
  std::size_t resets_ = 0, resets_used_ = 0;
  std::uint64_t expected_total_ = 0;  // the tool's bytes through, for the departure's offset
  // When the step before pos_ was through, and its recorded time.
  TimePoint through_at_{};
  std::uint64_t through_recorded_us_ = 0;
  std::deque<std::pair<std::string, TimePoint>> outbox_;  // answers due
  std::string writing_;                                   // the part of an answer the pty has not taken yet
  std::optional<Departure> departure_;
  std::uint64_t received_ = 0, answered_ = 0, answers_ = 0;
  std::size_t published_pos_ = SIZE_MAX;
  bool published_departure_ = false;
};

}  // namespace q731
