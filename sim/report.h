// What the simulated handheld saw, kept for report.json.
//
// Components write plain fields here and call Touch(); the ReportWriter source
// turns the record into JSON and rewrites DIR/report.json atomically, at most
// every few milliseconds while events come in, and once more at exit. The JSON
// keys are part of the simulator's interface (tests and the e2e suite read them)
// and are listed in sim/README.md; keep them stable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "basics.h"
#include "event_loop.h"

namespace q731 {

struct RilRequestRecord {
  std::string name;
  std::uint32_t code = 0;
  bool accepted = false;
  std::uint32_t error = 0;
  std::uint32_t input_length = 0;
  bool input_all_zero = true;
  std::uint32_t output_capacity = 0;
  std::uint32_t output_length = 0;
  std::uint64_t connection = 0;
  double time_ms = 0;
};

struct ModuleResetRecord {
  std::string kind;  // "reset" or "hardware_reset"
  double time_ms = 0;
  std::string state_before;
  // The 0x55 run the module was hearing when the request came: for how long and
  // how many bytes (0 and 0 when none was arriving).
  double casting_ms = 0;
  std::uint32_t casting_count = 0;
  // When the restart is over and the boot ROM answers (the request's answer
  // waits for it with --reset-reply after-boot).
  double ready_ms = 0;
};

struct HandshakeRecord {
  double time_ms = 0;
  double since_reset_ms = 0;
  std::uint32_t x55_since_reset = 0;
  std::string answer;          // "0xA0", a wrong byte, or "withheld"
  std::uint32_t late_x55 = 0;  // 0x55 bytes dropped after the answer, before the stage-1 length byte
};

struct StageAttemptRecord {
  int stage = 0;
  int attempt = 0;
  std::string outcome = "in_progress";  // in_progress, accepted, rejected, incomplete, timeout, power_cut
  std::string reason;                   // why rejected; empty otherwise
  std::string answer;                   // final answer sent: "0xA5", "0x5A", "withheld", "" when none yet
  std::uint32_t bytes = 0;              // loader or firmware bytes received (no length or checksum bytes)
  std::uint32_t expected_bytes = 0;
  std::optional<std::uint32_t> declared_length;  // length field as received
  std::optional<std::uint32_t> first_mismatch_offset;
  // Stages 1 and 2: the XOR byte. Stage 3: the EvenSum byte (OddSum below).
  std::optional<std::uint8_t> checksum_received;
  std::uint8_t checksum_expected = 0;  // over the expected image
  std::uint8_t checksum_computed = 0;  // over the bytes received
  std::optional<std::uint8_t> odd_checksum_received;
  std::uint8_t odd_checksum_expected = 0;
  std::uint8_t odd_checksum_computed = 0;
  std::uint32_t acks_sent = 0;  // 0xAA answers
  // Stage 3 only: the fixed file size field as received.
  std::string fixed_size_field;
  double start_ms = 0;
  std::optional<double> end_ms;
  double last_byte_ms = 0;
};

struct FirmwareRecord {
  bool seen = false;
  std::uint32_t bytes_received = 0;
  std::uint32_t declared_length = 0;
  std::uint32_t full_blocks = 0;
  std::uint32_t last_block_length = 0;
  std::optional<std::uint8_t> even_sum_received, odd_sum_received;
  std::uint8_t even_sum_computed = 0, odd_sum_computed = 0;
  std::uint8_t even_sum_expected = 0, odd_sum_expected = 0;
  bool matches_image = false;
  std::string verdict = "none";  // none, accepted, rejected, incomplete, power_cut
  std::string answer;
  std::optional<double> verdict_ms;
};

struct UnexpectedByte {
  std::string state;
  std::uint8_t value = 0;
  double time_ms = 0;
  int step = 0;      // the step of the exchange it broke (0: none, the module was silent)
  std::string kind;  // "stray": not what the state expects; "early": before the answer it
                     // must follow was on the line; "caster": a 0x55 once stage 1 had begun
};

struct HangUpRecord {
  int step = 0;
  int nth = 0;
  double time_ms = 0;
  std::optional<double> offered_again_ms;  // --offer-again: when the new line was there
};

struct PowerCutRecord {
  int block = 0;  // the firmware block whose end the power did not outlive
  double time_ms = 0;
};

struct RelayCounters {
  std::uint64_t to_far = 0;    // from the device path given to the tool to the far end
  std::uint64_t from_far = 0;  // from the far end to the tool's device path
};

class Report {
 public:
  explicit Report(TimePoint origin) : origin_(origin) {}

  TimePoint origin() const { return origin_; }
  double Ms(TimePoint t) const { return MsSince(origin_, t); }

  // A notable event: the report is rewritten within milliseconds.
  void Touch() { dirty_ = true; }
  // Only counters moved (relayed bytes): rewritten within half a second.
  void TouchCounters() { counters_dirty_ = true; }
  bool dirty() const { return dirty_; }
  bool counters_dirty() const { return counters_dirty_; }
  void Clean() { dirty_ = counters_dirty_ = false; }

  void AddUnexpected(const std::string& state, std::uint8_t value, TimePoint t, int step, const char* kind);
  void AddX55Interval(double ms) { x55_intervals_.push_back(ms); }

  nlohmann::json ToJson(TimePoint now) const;

  // Plain data, filled by the components.
  nlohmann::json options = nlohmann::json::object();
  std::string dir;
  std::string mode = "emulator";  // "emulator" or "com1_far"
  std::string module_state;
  std::vector<RilRequestRecord> ril_requests;
  std::uint64_t ril_connections = 0, ril_busy_refusals = 0, ril_malformed = 0, ril_dropped_mid_request = 0;
  bool radio_suspended = false;
  std::vector<ModuleResetRecord> module_resets;
  std::vector<HandshakeRecord> handshakes;
  std::uint64_t x55_count = 0;
  std::vector<StageAttemptRecord> stages;
  FirmwareRecord firmware;
  std::vector<std::pair<std::string, double>> device_resets;
  std::uint64_t to_module = 0, from_module = 0, answers_dropped = 0;
  std::map<std::string, RelayCounters> relays;
  bool ac_online = true;
  std::vector<std::pair<bool, double>> ac_changes;
  std::optional<double> first_x55_ms, first_reset_ms, first_a0_ms, firmware_start_ms, firmware_end_ms;
  std::vector<std::string> child_command;
  std::optional<int> child_exit_status;
  std::string exit_reason;
  std::optional<HangUpRecord> hang_up;      // --hang-up-at: when the line was cut
  std::optional<double> slow_answer_ms;     // --slow-answer: when the slowed answer was due
  std::optional<PowerCutRecord> power_cut;  // --power-cut-at: when the power went
  // What the module's firmware answers to AT+CGSN and AT+CGMR now; the
  // revision the last accepted firmware will report once it runs.
  std::string imei, revision, revision_after_update;
  std::vector<std::pair<std::string, double>> at_commands;  // each command line the firmware answered
  nlohmann::json replay = nullptr;                          // --replay: the playback (replay.h)

 private:
  TimePoint origin_;
  bool dirty_ = true;
  bool counters_dirty_ = false;
  std::vector<double> x55_intervals_;
  std::uint64_t unexpected_count_ = 0;
  std::map<std::string, std::uint64_t> unexpected_by_state_;
  std::map<std::string, std::uint64_t> unexpected_by_step_;
  std::map<std::string, std::uint64_t> unexpected_by_kind_;
  std::vector<UnexpectedByte> unexpected_first_;
};

// Rewrites the report file after changes, no more often than every `min_gap`.
class ReportWriter : public Source {
 public:
  ReportWriter(Report& report, std::string path, Millis min_gap = Millis(20), Millis counters_gap = Millis(500))
      : report_(report), path_(std::move(path)), min_gap_(min_gap), counters_gap_(counters_gap) {}

  void Tick(TimePoint now) override;
  void Arm(PollSet& set, TimePoint now) override;
  // Writes now, whatever the gap; returns the text written.
  std::string WriteNow(TimePoint now);

 private:
  Report& report_;
  std::string path_;
  std::optional<Millis> Gap() const;
  std::optional<TimePoint> Due() const;

  Millis min_gap_, counters_gap_;
  std::optional<TimePoint> last_write_;
  // When the writer first saw the report changed since its last write. A write
  // (most of a millisecond for a large report) waits a little past it, so that
  // it never sits between a module answer being decided and its going out.
  std::optional<TimePoint> changed_seen_;
};

}  // namespace q731
