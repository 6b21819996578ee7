// The radio module as seen from its own side of the serial line.
//
// `Module` is the pure state machine: bytes come in with the time they arrived,
// answers go out through the `Emit` callback with the time they are due, and a
// reset request from the radio interface service puts it back into its boot ROM.
// It knows the three images it expects and checks every length, block and
// checksum against them, recording each stage attempt in the report.
//
// The exchange, from the module's side:
//   firmware   running its firmware: AT+CGSN and AT+CGMR are answered with the
//              module's IMEI and firmware revision, then OK, in the verbose
//              framing of a GSM module ("\r\n<text>\r\n\r\nOK\r\n"); any other
//              line ending in CR is answered "\r\nOK\r\n"; 0x55 bytes are heard
//              and not answered
//   boot ROM   after a reset: once the boot delay has passed, the next 0x55 is
//              answered 0xA0; later 0x55 bytes are dropped until 0xB8
//   stage 1    0xB8, 184 loader bytes, their XOR: 0xA5 when all match
//   loader 1   0x1C 0xF6, 7 blocks of 1000 (each answered 0xAA), 414 bytes, the
//              XOR: 0xA5 when all match
//   loader 2   0x50: 0xA5; 0x54 and the 3-byte file size field: 0xA5 three times;
//              the 3-byte length, then blocks of 4000 (each full one answered
//              0xAA), the short last block, EvenSum and OddSum: verdict 0xA5 when
//              length, content and both sums match
// An accepted firmware starts at the next reset once the boot ROM has heard no
// 0x55 for a while after its restart, and reports its new revision. A power
// cut (--power-cut-at) in the middle of the firmware loses the partial image:
// the module then restarts in its boot ROM and has no firmware to run.
// A rejected stage is answered with a wrong byte (0x5A), after which the module
// is silent until the next reset: a pty carries no break, so the tool can only
// notice by its own time limit. The fault switches (noise, wrong answer, silence,
// failing stages, slow verdict, a hang-up) bend these answers on purpose.
//
// The module holds the tool to the exchange: a byte that arrives before the
// answer it must follow was on the line (a block before the previous 0xAA, the
// next command before its 0xA5) is an "early" unexpected byte, and a 0x55 once
// stage 1 has begun is a "caster" one, each recorded with the step it broke. A
// 0x55 before 0xA0 was on the line is the caster's cadence and no fault, and so
// are 0x55 bytes after an answer the module withheld (the tool's retry).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "basics.h"
#include "event_loop.h"
#include "images.h"
#include "report.h"

namespace q731 {

struct ModuleOptions {
  Millis boot_delay{50};
  bool start_in_boot_rom = false;
  int noise = 0;                         // non-answer bytes before every answer
  std::uint64_t seed = 1;                // for the noise bytes
  std::optional<int> wrong_answer_step;  // step of the exchange (2, 4, ... 16)
  std::optional<int> silent_step;
  std::map<int, int> fail_stage;  // stage -> reject its first K attempts
  bool bad_checksum = false;      // reject the firmware verdict
  Millis slow_verdict{0};
  std::optional<int> hang_up_step;  // instead of this answer, the line hangs up
  int hang_up_nth = 1;              // ... the nth time the step's answer comes
  // --slow-answer: the nth answer of `step` comes `delay` later.
  struct SlowAnswer {
    int step = 0;
    Millis delay{0};
    int nth = 1;
  };
  std::optional<SlowAnswer> slow_answer;
  // After its 0xA0, the restarted boot ROM answers every further 0x55 with
  // 0xA0 too (until the stage-1 length byte), instead of dropping them.
  bool boot_rom_answers_each = false;
  // What the firmware answers to AT+CGSN and AT+CGMR, and the revision that an
  // accepted firmware reports once it runs (kept the old one with keep_revision).
  std::string imei = "490154203237518";
  std::string revision = "Q731-R1.0";
  std::string new_revision = "Q731-R1.0-new";
  bool keep_revision = false;
  // An accepted firmware never starts: after the reset the module stays in its
  // boot ROM, silent to AT (a flash that left the module without a firmware).
  bool dead_after_flash = false;
  // The power goes once this firmware block (1..633) has arrived, before its
  // answer.
  std::optional<int> power_cut_block;
};

class Module {
 public:
  // Queues one answer byte due at `due`; returns when it will be on the line.
  using Emit = std::function<TimePoint(std::uint8_t value, TimePoint due)>;
  using Save = std::function<void(const std::string& file, std::span<const std::uint8_t> bytes)>;

  static constexpr std::uint8_t kWrongAnswer = 0x5A;

  Module(const Images& images, ModuleOptions options, Report& report, Emit emit, Save save, TimePoint now);

  void Receive(std::uint8_t byte, TimePoint t);
  // Restarts the module into its boot ROM; returns when the restart is over
  // (the boot ROM answers from then on).
  TimePoint Reset(bool hardware, TimePoint t);
  // Closes an attempt still open when the run ends.
  void Finish(TimePoint t);
  // Called once when --hang-up-at comes due; the line's owner cuts the line.
  void OnHangUp(std::function<void()> cut) { cut_ = std::move(cut); }
  // The line is back (an adapter plugged in again): the module kept power, so
  // it is where the cut left it, mid-exchange; it answers again after a reset.
  void Replug();
  // Called once when --power-cut-at comes due; the handheld loses its power
  // with the module.
  void OnPowerCut(std::function<void()> cut) { power_cut_ = std::move(cut); }
  // Carries out what happens by time alone: a newly written firmware starting
  // after a reset. Returns when it next has something to do by time.
  std::optional<TimePoint> Advance(TimePoint now);

  // True once the firmware verdict has been given and a hardware reset followed it.
  bool firmware_finished() const { return hardware_reset_after_verdict_; }
  std::string state_name() const { return Row(state_).name; }

 private:
  enum class State {
    kFirmware,
    kBootRom,
    kBootAwaitLength,
    kStage1,
    kLoader1AwaitHigh,
    kLoader1AwaitLow,
    kStage2,
    kLoader2AwaitSpeed,
    kLoader2AwaitCommand,
    kLoader2FixedSize,
    kLoader2Length,
    kStage3,
    kStage3Sums,
    kSilent,
    kDone,
    kHungUp,
  };
  enum class Plan { kNormal, kWrong, kWithheld };

  // An answer of the exchange: its step and the byte the tool waits for there.
  struct AnswerAt {
    int step = 0;  // 0: none
    std::uint8_t value = 0;
  };
  // The exchange as a table, one row per state (module.cpp): what the module
  // takes there, what it answers and where it goes next. The row's handler
  // carries the step out for each byte that comes while the module is there.
  struct StateRow;
  using Handler = void (Module::*)(const StateRow& row, std::uint8_t byte, TimePoint t);
  struct StateRow {
    State state;
    const char* name;  // in the report
    int step;          // the step a byte out of turn here is recorded against (0: none)
    // Every byte belongs to the stage, a 0x55 too: none is the caster's.
    bool takes_data = false;
    std::optional<std::uint8_t> expects;  // the one byte that moves it on, if one does
    AnswerAt answer;                      // what the step is answered with
    AnswerAt ack;                         // what each full block is answered with
    State next = State::kSilent;          // where the step, done or accepted, goes on to
    Handler on_byte = nullptr;
  };
  static std::span<const StateRow> Rows();
  static const StateRow& Row(State s) { return Rows()[static_cast<std::size_t>(s)]; }
  // The byte the tool waits for at `step` (0xA5 where no row says).
  static std::uint8_t AwaitedAt(int step);

  // The handlers of the table's rows.
  void OnFirmwareByte(const StateRow& row, std::uint8_t byte, TimePoint t);
  void OnBootRomByte(const StateRow& row, std::uint8_t byte, TimePoint t);
  void OnBootAwaitLengthByte(const StateRow& row, std::uint8_t byte, TimePoint t);
  void OnStage1Byte(const StateRow& row, std::uint8_t byte, TimePoint t);
  void OnLoader1AwaitHighByte(const StateRow& row, std::uint8_t byte, TimePoint t);
  void OnLoader1AwaitLowByte(const StateRow& row, std::uint8_t byte, TimePoint t);
  void OnStage2Byte(const StateRow& row, std::uint8_t byte, TimePoint t);
  void OnLoader2AwaitSpeedByte(const StateRow& row, std::uint8_t byte, TimePoint t);
  void OnLoader2AwaitCommandByte(const StateRow& row, std::uint8_t byte, TimePoint t);
  void OnLoader2FixedSizeByte(const StateRow& row, std::uint8_t byte, TimePoint t);
  void OnLoader2LengthByte(const StateRow& row, std::uint8_t byte, TimePoint t);
  void OnStage3Byte(const StateRow& row, std::uint8_t byte, TimePoint t);
  void OnStage3SumsByte(const StateRow& row, std::uint8_t byte, TimePoint t);
  void OnIdleByte(const StateRow& row, std::uint8_t byte, TimePoint t);
  void OnHungUpByte(const StateRow& row, std::uint8_t byte, TimePoint t);
  // Whether `byte` is the one the row waits for; a 0x55 in its place is the
  // caster's, any other byte a stray one.
  bool Expected(const StateRow& row, std::uint8_t byte, TimePoint t);

  void Enter(State s);
  void NoteX55(TimePoint t);
  void EndRun() { run_active_ = false; }
  void Unexpected(std::uint8_t byte, TimePoint t);
  // A 0x55 where the caster should be paused.
  void CasterByte(std::uint8_t byte, TimePoint t);
  int StepOfState() const { return Row(state_).step; }
  // True when this answer of `step` is where --hang-up-at cuts the line.
  bool HangUpNow(int step, TimePoint t);

  Plan PlanFor(int step);
  // Sends one answer of `step` (noise first), as the plan says. Returns its text
  // for the report.
  std::string Answer(int step, Plan plan, std::uint8_t value, TimePoint due);
  std::string Answer(AnswerAt answer, TimePoint due) {
    return Answer(answer.step, PlanFor(answer.step), answer.value, due);
  }

  StageAttemptRecord& OpenAttempt(int stage, TimePoint t, std::uint32_t expected, std::uint8_t x_expected);
  StageAttemptRecord& attempt() { return report_.stages[*open_attempt_]; }
  void DataByte(std::uint8_t byte, std::span<const std::uint8_t> image, TimePoint t);
  void Decide(int stage, int step, std::string reason, State on_accept, TimePoint t, Millis delay = Millis(0));
  // A loader's checksum byte: saves what came and decides the stage at `step`.
  void FinishLoader(int stage, int step, const char* file, std::uint8_t checksum, State on_accept, TimePoint t);
  void CloseUnfinished(TimePoint t);
  // A line to the firmware, ended by CR: its answer.
  void AnswerCommandLine(TimePoint t);
  void CutPower(int block, TimePoint t);

  const Images& images_;
  ModuleOptions options_;
  Report& report_;
  Emit emit_;
  Save save_;
  std::mt19937_64 rng_;

  State state_ = State::kFirmware;
  std::set<int> steps_seen_;
  std::map<int, int> attempts_;  // stage -> attempts so far

  // Boot ROM.
  TimePoint reset_at_{};
  TimePoint boot_ready_at_{};
  std::uint32_t x55_since_reset_ = 0;

  // The current run of 0x55 bytes (the tool's caster).
  bool run_active_ = false;
  TimePoint run_first_{}, run_last_{};
  std::uint32_t run_count_ = 0;

  // The stage being received.
  std::optional<std::size_t> open_attempt_;
  std::vector<std::uint8_t> rx_;
  std::uint8_t x_ = 0, even_ = 0, odd_ = 0;
  std::uint32_t declared_ = 0;
  std::vector<std::uint8_t> field_;
  bool fixed_size_ok_ = true;
  std::vector<std::uint8_t> sums_;

  bool verdict_given_ = false;
  bool hardware_reset_after_verdict_ = false;

  // Holding the tool to the exchange.
  std::optional<TimePoint> answer_on_line_;  // when the last answer is on the line
  int answer_step_ = 0;                      // its step
  bool withheld_ = false;                    // an answer was withheld since the last reset
  bool byte_reported_ = false;               // the current byte is already unexpected
  std::map<int, int> answers_of_step_;       // for --hang-up-at STEP:N
  int slow_answers_seen_ = 0;                // answers of the --slow-answer step so far
  std::function<void()> cut_;
  bool hung_up_ = false;

  // The firmware's side: the command line being received, the revision it
  // reports, and the one an accepted firmware will report.
  std::string command_line_;
  std::string revision_;
  std::string pending_revision_;
  bool new_firmware_written_ = false;            // accepted, not yet started by a reset
  std::optional<TimePoint> firmware_starts_at_;  // after a reset, unless a 0x55 comes first
  std::optional<TimePoint> powered_until_;       // after a power cut: no byte is heard before
  std::function<void()> power_cut_;
};

struct LinePace {
  long baud = 0;  // 0: no pacing
  double stop_bits = 1.0;
};

// The module's end of "COM1:": the pty master, read and written without
// blocking. With pacing the module reads no faster than the line carries bytes
// (start bit, 8 data bits, stop bits) and its answers leave at the same rate;
// each byte gets the time the line would have delivered it.
class ModuleLine : public Source {
 public:
  ModuleLine(int master_fd, const Images& images, ModuleOptions options, LinePace pace, Report& report,
             Module::Save save, TimePoint now);

  TimePoint Reset(bool hardware, TimePoint t);
  void Finish(TimePoint t) { module_.Finish(t); }
  void OnHangUp(std::function<void()> cut) { module_.OnHangUp(std::move(cut)); }
  // The power goes: what the module had not yet sent is lost, then `cut` runs.
  void OnPowerCut(std::function<void()> cut);
  // The master is about to be closed: the line no longer touches it.
  void Detach() { fd_ = -1; }
  // A new master for the line (--offer-again); nothing of the old line's queues is kept.
  void Attach(int master_fd, TimePoint now);
  bool firmware_finished() const { return module_.firmware_finished(); }

  void Tick(TimePoint now) override;
  void Arm(PollSet& set, TimePoint now) override;

 private:
  static constexpr std::size_t kOutboxLimit = 64 * 1024;

  TimePoint Enqueue(std::uint8_t value, TimePoint due);
  void OnEvents(short revents);
  void ReadSome(TimePoint now);
  void Flush(TimePoint now);

  int fd_;
  Report& report_;
  std::optional<std::chrono::nanoseconds> byte_time_;
  TimePoint rx_clock_{};
  // True when the last read left nothing queued: only then was the line idle
  // before the next byte, and only then may rx_clock_ jump ahead to now.
  bool rx_drained_ = true;
  TimePoint tx_last_{};
  std::deque<std::pair<std::uint8_t, TimePoint>> outbox_;
  std::size_t rx_queued_ = 0;    // bytes the pty held after the last read
  std::size_t slice_bytes_ = 1;  // bytes the line delivers in about a millisecond
  bool pace_waiting_ = false;    // a paced read is due at read_due_
  TimePoint read_due_{};
  bool write_blocked_ = false;
  bool pollout_seen_ = false;
  std::optional<TimePoint> quiet_until_;  // back-off after a hang-up or error
  Module module_;
};

}  // namespace q731
