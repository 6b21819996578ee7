#include "module.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>

namespace q731 {
namespace {

constexpr std::uint8_t kX55 = 0x55;
constexpr std::uint8_t kA0 = 0xA0;
constexpr std::uint8_t kA5 = 0xA5;
constexpr std::uint8_t kAA = 0xAA;
// 0xB8 is 184, the low byte of kBoot1Length, and has to change with it. Likewise kStage2High is
// the high byte of kBoot2Length: 7414 is 0x1CF6.
constexpr std::uint8_t kStage1Length = 0xB8;
constexpr std::uint8_t kStage2High = 0x1C;
constexpr std::uint8_t kSpeedCommand = 0x50;
constexpr std::uint8_t kDownloadCommand = 0x54;
// Bytes per acknowledgement. Stage 2's 7414 bytes draw 7 of them with 414 bytes left over; the
// firmware's 2,528,240 bytes at 4000 each draw 632 with 240 left over. The leftover gets none of
// its own.
constexpr std::uint32_t kStage2BlockSize = 1000;
constexpr std::uint32_t kFirmwareBlockSize = 4000;
constexpr std::uint8_t kFixedSizeField[3] = {0x3F, 0xA0, 0x00};

// A pause longer than this between two 0x55 bytes starts a new run: the caster
// was stopped in between.
constexpr Millis kRunGap{500};
// An attempt cut off after this much silence on the line ended by the tool's
// time limit rather than by an interruption.
constexpr Millis kQuietForTimeout{1000};
// A newly written firmware starts this long after the boot ROM is up, when no
// 0x55 has reached the boot ROM by then (nobody wants to load it again).
constexpr Millis kNewFirmwareStarts{200};
// Longest command line the firmware keeps; the rest of a longer one is dropped.
constexpr std::size_t kMaxCommandLine = 256;
// Command lines kept in the report.
constexpr std::size_t kCommandsReported = 64;

std::uint8_t Xor(std::span<const std::uint8_t> bytes) {
  std::uint8_t x = 0;
  for (auto b : bytes) x ^= b;
  return x;
}

}  // namespace

Module::Module(const Images& images, ModuleOptions options, Report& report, Emit emit, Save save, TimePoint now)
    : images_(images),
      options_(std::move(options)),
      report_(report),
      emit_(std::move(emit)),
      save_(std::move(save)),
      rng_(options_.seed) {
  revision_ = options_.revision;
  report_.imei = options_.imei;
  report_.revision = revision_;
  for (std::size_t i = 0; i < images_.firmware.size(); ++i) {
    if (i % 2 == 0)
      report_.firmware.even_sum_expected ^= images_.firmware[i];
    else
      report_.firmware.odd_sum_expected ^= images_.firmware[i];
  }
  if (options_.start_in_boot_rom) {
    reset_at_ = now;
    boot_ready_at_ = now + options_.boot_delay;
    Enter(State::kBootRom);
  } else {
    Enter(State::kFirmware);
  }
}

// The exchange, one row per state in the order of State. The tool's steps are
// the odd ones, the module's answers the even ones; a rejected stage is
// answered with kWrongAnswer and goes silent instead of on to `next`.
std::span<const Module::StateRow> Module::Rows() {
  using S = State;
  static constexpr StateRow kRows[] = {
      {.state = S::kFirmware, .name = "firmware", .step = 0, .on_byte = &Module::OnFirmwareByte},
      {.state = S::kBootRom,
       .name = "boot_rom",
       .step = 1,
       .expects = kX55,
       .answer = {2, kA0},
       .next = S::kBootAwaitLength,
       .on_byte = &Module::OnBootRomByte},
      {.state = S::kBootAwaitLength,
       .name = "boot_rom_awaiting_length",
       .step = 3,
       .expects = kStage1Length,
       .next = S::kStage1,
       .on_byte = &Module::OnBootAwaitLengthByte},
      {.state = S::kStage1,
       .name = "stage1",
       .step = 3,
       .takes_data = true,
       .answer = {4, kA5},
       .next = S::kLoader1AwaitHigh,
       .on_byte = &Module::OnStage1Byte},
      {.state = S::kLoader1AwaitHigh,
       .name = "loader1_awaiting_length",
       .step = 5,
       .expects = kStage2High,
       .next = S::kLoader1AwaitLow,
       .on_byte = &Module::OnLoader1AwaitHighByte},
      {.state = S::kLoader1AwaitLow,
       .name = "loader1_awaiting_length_low",
       .step = 5,
       .takes_data = true,
       .next = S::kStage2,
       .on_byte = &Module::OnLoader1AwaitLowByte},
      {.state = S::kStage2,
       .name = "stage2",
       .step = 5,
       .takes_data = true,
       .answer = {8, kA5},
       .ack = {6, kAA},
       .next = S::kLoader2AwaitSpeed,
       .on_byte = &Module::OnStage2Byte},
      {.state = S::kLoader2AwaitSpeed,
       .name = "loader2_awaiting_speed",
       .step = 9,
       .expects = kSpeedCommand,
       .answer = {10, kA5},
       .next = S::kLoader2AwaitCommand,
       .on_byte = &Module::OnLoader2AwaitSpeedByte},
      {.state = S::kLoader2AwaitCommand,
       .name = "loader2_awaiting_command",
       .step = 11,
       .expects = kDownloadCommand,
       .next = S::kLoader2FixedSize,
       .on_byte = &Module::OnLoader2AwaitCommandByte},
      {.state = S::kLoader2FixedSize,
       .name = "loader2_fixed_size",
       .step = 11,
       .takes_data = true,
       .answer = {12, kA5},
       .next = S::kLoader2Length,
       .on_byte = &Module::OnLoader2FixedSizeByte},
      {.state = S::kLoader2Length,
       .name = "loader2_length",
       .step = 13,
       .takes_data = true,
       .next = S::kStage3,
       .on_byte = &Module::OnLoader2LengthByte},
      {.state = S::kStage3,
       .name = "stage3",
       .step = 13,
       .takes_data = true,
       .ack = {14, kAA},
       .next = S::kStage3Sums,
       .on_byte = &Module::OnStage3Byte},
      {.state = S::kStage3Sums,
       .name = "stage3_checksums",
       .step = 15,
       .takes_data = true,
       .answer = {16, kA5},
       .next = S::kDone,
       .on_byte = &Module::OnStage3SumsByte},
      {.state = S::kSilent, .name = "silent", .step = 0, .on_byte = &Module::OnIdleByte},
      {.state = S::kDone, .name = "done", .step = 0, .on_byte = &Module::OnIdleByte},
      {.state = S::kHungUp, .name = "hung_up", .step = 0, .on_byte = &Module::OnHungUpByte},
  };
  // Only the order is checked here: with -fsanitize=undefined, GCC does not
  // take a member-function pointer's comparison with null as a constant. A
  // row without a handler would fail the first simulator test that reaches
  // its state.
  static_assert(
      [] {
        for (std::size_t i = 0; i < std::size(kRows); ++i)
          if (kRows[i].state != static_cast<State>(i)) return false;
        return std::size(kRows) == static_cast<std::size_t>(State::kHungUp) + 1;
      }(),
      "one row per state, in the order of State");
  return kRows;
}

std::uint8_t Module::AwaitedAt(int step) {
  for (const StateRow& row : Rows()) {
    if (row.answer.step == step) return row.answer.value;
    if (row.ack.step == step) return row.ack.value;
  }
  return kA5;
}

// Sole place where the state changes, which keeps the report's copy in step. Receive and Decide
// call it after Answer without asking whether Answer has just cut the line; the hung_up_ test
// makes that harmless.
void Module::Enter(State s) {
  if (hung_up_) s = State::kHungUp;  // nothing brings a cut line back
  state_ = s;
  report_.module_state = state_name();
  report_.Touch();
}

// Groups 0x55 bytes into runs. The gap that separates two runs is not recorded as an interval, so
// a pause of 600 ms starts a new count instead of distorting the timing figures.
void Module::NoteX55(TimePoint t) {
  if (!run_active_ || t - run_last_ > kRunGap) {
    run_active_ = true;
    run_first_ = t;
    run_count_ = 0;
  } else {
    report_.AddX55Interval(MsSince(run_last_, t));
  }
  run_last_ = t;
  ++run_count_;
  ++report_.x55_count;
  if (!report_.first_x55_ms) report_.first_x55_ms = report_.Ms(t);
}

// Receive clears byte_reported_ for each byte, so a byte already reported as early is not listed a
// second time as stray.
void Module::Unexpected(std::uint8_t byte, TimePoint t) {
  if (byte_reported_) return;
  byte_reported_ = true;
  report_.AddUnexpected(state_name(), byte, t, StepOfState(), "stray");
}

void Module::CasterByte(std::uint8_t byte, TimePoint t) {
  // After a withheld answer the tool's time limit ends the stage and it casts
  // again, as it should.
  if (withheld_ || byte_reported_) return;
  byte_reported_ = true;
  report_.AddUnexpected(state_name(), byte, t, StepOfState(), "caster");
}

// Counts the answers of the chosen step across attempts and resets, and cuts the line in place of
// the Nth: with 6:3, the third block acknowledgement of stage 2 is never sent. hung_up_ has to be
// set before Enter, which reads it, and the open attempt is closed while its data is still
// current.
bool Module::HangUpNow(int step, TimePoint t) {
  if (hung_up_ || options_.hang_up_step != step) return false;
  if (++answers_of_step_[step] != options_.hang_up_nth) return false;
  hung_up_ = true;
  report_.hang_up = HangUpRecord{step, options_.hang_up_nth, report_.Ms(t)};
  CloseUnfinished(t);
  Enter(State::kHungUp);
  if (cut_) cut_();
  return true;
}

// Has to be called once per answer, since the call itself uses up the first time of a step.
// steps_seen_ survives a reset, so a switch acts once in the whole simulation and the tool's retry
// meets normal behaviour. When both switches name the same step, silence wins.
Module::Plan Module::PlanFor(int step) {
  if (!steps_seen_.insert(step).second) return Plan::kNormal;  // only the first time the step comes
  if (options_.silent_step == step) return Plan::kWithheld;
  if (options_.wrong_answer_step == step) return Plan::kWrong;
  return Plan::kNormal;
}

std::string Module::Answer(int step, Plan plan, std::uint8_t value, TimePoint due) {
  if (HangUpNow(step, due)) return "hung_up";
  if (plan == Plan::kWithheld) {
    withheld_ = true;
    return "withheld";
  }
  if (plan == Plan::kWrong) value = kWrongAnswer;
  if (options_.slow_answer && options_.slow_answer->step == step && ++slow_answers_seen_ == options_.slow_answer->nth) {
    due += options_.slow_answer->delay;
    report_.slow_answer_ms = report_.Ms(due);
  }
  const std::uint8_t awaited = AwaitedAt(step);
  for (int i = 0; i < options_.noise; ++i) {
    std::uint8_t b;
    do {
      b = static_cast<std::uint8_t>(rng_() & 0xFF);
    } while (b == awaited || b == value);
    emit_(b, due);
  }
  answer_on_line_ = emit_(value, due);
  answer_step_ = step;
  report_.Touch();
  return Hex8(value);
}

// Starts a numbered attempt, counting from 1 for each stage, and clears everything gathered by the
// one before. The attempt is remembered by index because adding a record to the vector may move
// the others.
StageAttemptRecord& Module::OpenAttempt(int stage, TimePoint t, std::uint32_t expected, std::uint8_t x_expected) {
  StageAttemptRecord rec;
  rec.stage = stage;
  rec.attempt = ++attempts_[stage];
  rec.expected_bytes = expected;
  rec.checksum_expected = x_expected;
  rec.start_ms = rec.last_byte_ms = report_.Ms(t);
  report_.stages.push_back(rec);
  open_attempt_ = report_.stages.size() - 1;
  rx_.clear();
  x_ = even_ = odd_ = 0;
  declared_ = 0;
  field_.clear();
  sums_.clear();
  fixed_size_ok_ = true;
  report_.Touch();
  return attempt();
}

void Module::DataByte(std::uint8_t byte, std::span<const std::uint8_t> image, TimePoint t) {
  auto& a = attempt();
  const std::size_t pos = rx_.size();
  // Keeps only the first differing offset. The size test comes first so that bytes past the end of
  // the image count as a mismatch instead of being looked up there.
  if (!a.first_mismatch_offset && (pos >= image.size() || image[pos] != byte))
    a.first_mismatch_offset = static_cast<std::uint32_t>(pos);
  rx_.push_back(byte);
  x_ ^= byte;
  if (pos % 2 == 0)
    even_ ^= byte;
  else
    odd_ ^= byte;
  a.bytes = static_cast<std::uint32_t>(rx_.size());
  a.checksum_computed = x_;
  a.last_byte_ms = report_.Ms(t);
}

// Judges a loader once its checksum byte has come. The bytes are saved before the verdict, so a
// rejected loader can be inspected too, and differing content takes precedence over a wrong
// checksum as the reason.
void Module::FinishLoader(int stage, int step, const char* file, std::uint8_t checksum, State on_accept, TimePoint t) {
  auto& a = attempt();
  a.checksum_received = checksum;
  a.last_byte_ms = report_.Ms(t);
  save_(file, rx_);
  std::string reason;
  if (a.first_mismatch_offset)
    reason = "content_mismatch";
  else if (checksum != a.checksum_expected)
    reason = "checksum_mismatch";
  Decide(stage, step, reason, on_accept, t);
}

void Module::Decide(int stage, int step, std::string reason, State on_accept, TimePoint t, Millis delay) {
  auto& a = attempt();
  const Plan plan = PlanFor(step);
  if (reason.empty()) {
    const auto k = options_.fail_stage.find(stage);
    if (k != options_.fail_stage.end() && a.attempt <= k->second)
      reason = "fail_stage_switch";
    else if (plan == Plan::kWrong)
      reason = "wrong_answer_switch";
    else if (stage == 3 && options_.bad_checksum)
      reason = "bad_checksum_switch";
  }
  const bool accepted = reason.empty();
  a.outcome = accepted ? "accepted" : "rejected";
  a.reason = reason;
  a.end_ms = report_.Ms(t);
  a.answer = Answer(step, plan, accepted ? kA5 : kWrongAnswer, t + delay);
  if (stage == 3) {
    report_.firmware.verdict = a.outcome;
    report_.firmware.answer = a.answer;
    report_.firmware.verdict_ms = report_.Ms(t + delay);
    report_.firmware_end_ms = report_.firmware.verdict_ms;
    verdict_given_ = true;
    if (accepted) {
      new_firmware_written_ = !options_.dead_after_flash;
      pending_revision_ = options_.keep_revision ? revision_ : options_.new_revision;
      report_.revision_after_update = pending_revision_;
    }
  }
  open_attempt_.reset();
  Enter(accepted ? on_accept : State::kSilent);
}

// Ends an attempt that got no verdict. If the last byte came at least 1000 ms ago it is a timeout,
// otherwise incomplete. Does nothing when no attempt is open, so it can be called at every reset
// and at the end.
void Module::CloseUnfinished(TimePoint t) {
  if (!open_attempt_) return;
  auto& a = attempt();
  const bool quiet = report_.Ms(t) - a.last_byte_ms >= static_cast<double>(kQuietForTimeout.count());
  a.outcome = quiet ? "timeout" : "incomplete";
  a.end_ms = report_.Ms(t);
  if (a.stage == 3) report_.firmware.verdict = "incomplete";
  open_attempt_.reset();
  report_.Touch();
}

TimePoint Module::Reset(bool hardware, TimePoint t) {
  ModuleResetRecord rec;
  rec.kind = hardware ? "hardware_reset" : "reset";
  rec.time_ms = report_.Ms(t);
  rec.state_before = state_name();
  if (run_active_ && t - run_last_ <= kRunGap) {
    rec.casting_ms = MsSince(run_first_, t);
    rec.casting_count = run_count_;
  }
  report_.module_resets.push_back(rec);
  if (!report_.first_reset_ms) report_.first_reset_ms = rec.time_ms;
  if (hardware && verdict_given_) hardware_reset_after_verdict_ = true;

  CloseUnfinished(t);
  reset_at_ = t;
  boot_ready_at_ = t + options_.boot_delay;
  report_.module_resets.back().ready_ms = report_.Ms(boot_ready_at_);
  x55_since_reset_ = 0;
  answer_on_line_.reset();
  withheld_ = false;
  firmware_starts_at_.reset();
  if (new_firmware_written_) {
    new_firmware_written_ = false;
    firmware_starts_at_ = boot_ready_at_ + kNewFirmwareStarts;
  }
  Enter(State::kBootRom);
  return boot_ready_at_;
}

void Module::Finish(TimePoint t) { CloseUnfinished(t); }

std::optional<TimePoint> Module::Advance(TimePoint now) {
  if (!firmware_starts_at_) return std::nullopt;
  if (state_ != State::kBootRom || x55_since_reset_ > 0) {
    firmware_starts_at_.reset();  // the boot ROM was asked to load, or something reset it meanwhile
    return std::nullopt;
  }
  if (now < *firmware_starts_at_) return firmware_starts_at_;
  firmware_starts_at_.reset();
  revision_ = pending_revision_;
  report_.revision = revision_;
  command_line_.clear();
  Enter(State::kFirmware);
  return std::nullopt;
}

void Module::CutPower(int block, TimePoint t) {
  report_.power_cut = PowerCutRecord{block, report_.Ms(t)};
  if (open_attempt_) {
    attempt().outcome = "power_cut";
    attempt().end_ms = report_.Ms(t);
    open_attempt_.reset();
  }
  report_.firmware.verdict = "power_cut";
  // The power comes back at once: the module starts in its boot ROM, and with
  // the partial image lost there is no firmware for it to start.
  new_firmware_written_ = false;
  firmware_starts_at_.reset();
  reset_at_ = t;
  boot_ready_at_ = t + options_.boot_delay;
  powered_until_ = t;
  x55_since_reset_ = 0;
  answer_on_line_.reset();
  withheld_ = false;
  command_line_.clear();
  Enter(State::kBootRom);
  if (power_cut_) power_cut_();
}

void Module::Replug() {
  // The cut is not made again: the answer count of its step has gone past N.
  hung_up_ = false;
  Enter(State::kSilent);
}

void Module::Receive(std::uint8_t byte, TimePoint t) {
  ++report_.to_module;
  if (hung_up_) return;
  Advance(t);
  // Bytes the tool had sent into a module without power are gone.
  if (powered_until_ && t <= *powered_until_) return;
  byte_reported_ = false;
  // The tool may send only once it has the answer it waits for. The times are
  // the line's: a byte read together with the one that drew the answer, or
  // before that answer was on the line, was sent without waiting for it. 0x55
  // before 0xA0 is the caster still running, which is how the handshake works.
  if (answer_on_line_ && t <= *answer_on_line_ && !(answer_step_ == 2 && byte == kX55)) {
    byte_reported_ = true;
    report_.AddUnexpected(state_name(), byte, t, answer_step_, "early");
  }
  const StateRow& row = Row(state_);
  if (!row.takes_data && byte == kX55) {
    NoteX55(t);
  } else {
    EndRun();
  }
  (this->*row.on_byte)(row, byte, t);
}

bool Module::Expected(const StateRow& row, std::uint8_t byte, TimePoint t) {
  if (byte == *row.expects) return true;
  if (byte == kX55) {
    CasterByte(byte, t);
  } else {
    Unexpected(byte, t);
  }
  return false;
}

void Module::OnFirmwareByte(const StateRow&, std::uint8_t byte, TimePoint t) {
  // The firmware answers command lines; a run of 0x55 is no line, and no
  // command begins with one.
  if (byte == '\r') {
    AnswerCommandLine(t);
    command_line_.clear();
  } else if (byte != '\n' && !(command_line_.empty() && byte == kX55) && command_line_.size() < kMaxCommandLine) {
    command_line_ += static_cast<char>(byte);
  }
}

void Module::AnswerCommandLine(TimePoint t) {
  std::string command;
  for (char c : command_line_)
    if (c != ' ') command += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!command.empty() && report_.at_commands.size() < kCommandsReported) {
    report_.at_commands.emplace_back(command, report_.Ms(t));
    report_.Touch();
  }
  // The verbose result framing of a GSM module: an information text between
  // CR LF pairs, then the final result code "OK" between its own. The V.250
  // forms (AT+GSN, AT+GMR) are the same questions.
  std::string answer = "\r\nOK\r\n";
  if (command == "AT+CGSN" || command == "AT+GSN")
    answer = "\r\n" + options_.imei + "\r\n" + answer;
  else if (command == "AT+CGMR" || command == "AT+GMR")
    answer = "\r\n" + revision_ + "\r\n" + answer;
  for (char c : answer) emit_(static_cast<std::uint8_t>(c), t);
}

void Module::OnBootRomByte(const StateRow& row, std::uint8_t byte, TimePoint t) {
  if (!Expected(row, byte, t)) return;
  ++x55_since_reset_;
  firmware_starts_at_.reset();     // asked to load: the boot ROM stays
  if (t < boot_ready_at_) return;  // still starting up
  HandshakeRecord h;
  h.time_ms = report_.Ms(t);
  h.since_reset_ms = MsSince(reset_at_, t);
  h.x55_since_reset = x55_since_reset_;
  h.answer = Answer(row.answer, t);
  report_.handshakes.push_back(h);
  if (!report_.first_a0_ms && h.answer == Hex8(row.answer.value)) report_.first_a0_ms = h.time_ms;
  Enter(row.next);
}

void Module::OnBootAwaitLengthByte(const StateRow& row, std::uint8_t byte, TimePoint t) {
  if (byte == kX55) {
    if (!report_.handshakes.empty()) ++report_.handshakes.back().late_x55;
    // A boot ROM that answers each 0x55 goes on answering until stage 1 begins.
    if (options_.boot_rom_answers_each) emit_(kA0, t);
    report_.Touch();
    return;
  }
  if (!Expected(row, byte, t)) return;
  OpenAttempt(1, t, kBoot1Length, Xor(images_.boot1)).declared_length = byte;
  Enter(row.next);
}

void Module::OnStage1Byte(const StateRow& row, std::uint8_t byte, TimePoint t) {
  if (rx_.size() < kBoot1Length) return DataByte(byte, images_.boot1, t);
  FinishLoader(1, row.answer.step, "boot1.bin", byte, row.next, t);
}

void Module::OnLoader1AwaitHighByte(const StateRow& row, std::uint8_t byte, TimePoint t) {
  if (!Expected(row, byte, t)) return;
  OpenAttempt(2, t, kBoot2Length, Xor(images_.boot2));
  Enter(row.next);
}

void Module::OnLoader1AwaitLowByte(const StateRow& row, std::uint8_t byte, TimePoint t) {
  declared_ = (std::uint32_t{kStage2High} << 8) | byte;
  attempt().declared_length = declared_;
  attempt().last_byte_ms = report_.Ms(t);
  // A wrong length is stage 2's rejection, answered where its verdict would be.
  if (declared_ != kBoot2Length)
    return Decide(2, Row(State::kStage2).answer.step, "length_mismatch", State::kLoader2AwaitSpeed, t);
  Enter(row.next);
}

void Module::OnStage2Byte(const StateRow& row, std::uint8_t byte, TimePoint t) {
  if (rx_.size() < kBoot2Length) {
    DataByte(byte, images_.boot2, t);
    if (rx_.size() % kStage2BlockSize == 0) {
      Answer(row.ack, t);
      ++attempt().acks_sent;
    }
    return;
  }
  FinishLoader(2, row.answer.step, "boot2.bin", byte, row.next, t);
}

void Module::OnLoader2AwaitSpeedByte(const StateRow& row, std::uint8_t byte, TimePoint t) {
  if (!Expected(row, byte, t)) return;
  auto& a = OpenAttempt(3, t, kFirmwareLength, report_.firmware.even_sum_expected);
  a.odd_checksum_expected = report_.firmware.odd_sum_expected;
  rx_.reserve(kFirmwareLength);
  const std::uint8_t even_expected = report_.firmware.even_sum_expected;
  const std::uint8_t odd_expected = report_.firmware.odd_sum_expected;
  report_.firmware = FirmwareRecord{};
  report_.firmware.seen = true;
  report_.firmware.even_sum_expected = even_expected;
  report_.firmware.odd_sum_expected = odd_expected;
  report_.firmware.verdict = "in_progress";
  report_.firmware_start_ms = report_.Ms(t);
  report_.firmware_end_ms.reset();
  Answer(row.answer, t);
  Enter(row.next);
}

void Module::OnLoader2AwaitCommandByte(const StateRow& row, std::uint8_t byte, TimePoint t) {
  attempt().last_byte_ms = report_.Ms(t);
  if (!Expected(row, byte, t)) return;
  Enter(row.next);
}

void Module::OnLoader2FixedSizeByte(const StateRow& row, std::uint8_t byte, TimePoint t) {
  field_.push_back(byte);
  attempt().last_byte_ms = report_.Ms(t);
  if (field_.size() < 3) return;
  std::string text;
  for (auto b : field_) text += (text.empty() ? "" : " ") + Hex8(b);
  attempt().fixed_size_field = text;
  fixed_size_ok_ = std::equal(field_.begin(), field_.end(), std::begin(kFixedSizeField));
  field_.clear();
  for (int i = 0; i < 3; ++i) Answer(row.answer, t);
  Enter(row.next);
}

void Module::OnLoader2LengthByte(const StateRow& row, std::uint8_t byte, TimePoint t) {
  field_.push_back(byte);
  attempt().last_byte_ms = report_.Ms(t);
  if (field_.size() < 3) return;
  declared_ = (std::uint32_t{field_[0]} << 16) | (std::uint32_t{field_[1]} << 8) | field_[2];
  field_.clear();
  attempt().declared_length = declared_;
  report_.firmware.declared_length = declared_;
  report_.Touch();
  // An empty image goes straight to its checksums.
  Enter(declared_ == 0 ? State::kStage3Sums : row.next);
}

void Module::OnStage3Byte(const StateRow& row, std::uint8_t byte, TimePoint t) {
  DataByte(byte, images_.firmware, t);
  auto& fw = report_.firmware;
  fw.bytes_received = static_cast<std::uint32_t>(rx_.size());
  fw.even_sum_computed = even_;
  fw.odd_sum_computed = odd_;
  fw.full_blocks = fw.bytes_received / kFirmwareBlockSize;
  fw.last_block_length = fw.bytes_received % kFirmwareBlockSize;
  const bool block_end = rx_.size() % kFirmwareBlockSize == 0 || rx_.size() == declared_;
  if (block_end && options_.power_cut_block) {
    const int block = static_cast<int>((rx_.size() + kFirmwareBlockSize - 1) / kFirmwareBlockSize);
    if (block == *options_.power_cut_block) return CutPower(block, t);
  }
  if (rx_.size() % kFirmwareBlockSize == 0) {
    Answer(row.ack, t);
    ++attempt().acks_sent;
  }
  if (rx_.size() == declared_) Enter(row.next);
}

void Module::OnStage3SumsByte(const StateRow& row, std::uint8_t byte, TimePoint t) {
  sums_.push_back(byte);
  attempt().last_byte_ms = report_.Ms(t);
  if (sums_.size() < 2) return;
  auto& a = attempt();
  auto& fw = report_.firmware;
  a.checksum_received = fw.even_sum_received = sums_[0];
  a.odd_checksum_received = fw.odd_sum_received = sums_[1];
  a.checksum_computed = even_;
  a.odd_checksum_computed = odd_;
  fw.matches_image = declared_ == kFirmwareLength && !a.first_mismatch_offset && rx_.size() == kFirmwareLength;
  save_("firmware.bin", rx_);
  std::string reason;
  if (!fixed_size_ok_)
    reason = "fixed_size_field_mismatch";
  else if (declared_ != kFirmwareLength)
    reason = "length_mismatch";
  else if (a.first_mismatch_offset)
    reason = "content_mismatch";
  else if (sums_[0] != fw.even_sum_expected || sums_[1] != fw.odd_sum_expected)
    reason = "checksum_mismatch";
  Decide(3, row.answer.step, reason, row.next, t, options_.slow_verdict);
}

void Module::OnIdleByte(const StateRow&, std::uint8_t byte, TimePoint t) {
  // Silent after a rejection, or done: the caster's 0x55 is heard, nothing else is due.
  if (byte != kX55) Unexpected(byte, t);
}

void Module::OnHungUpByte(const StateRow&, std::uint8_t, TimePoint) {}

// ---------------------------------------------------------------------------

ModuleLine::ModuleLine(int master_fd, const Images& images, ModuleOptions options, LinePace pace, Report& report,
                       Module::Save save, TimePoint now)
    : fd_(master_fd),
      report_(report),
      module_(
          images, std::move(options), report, [this](std::uint8_t v, TimePoint due) { return Enqueue(v, due); },
          std::move(save), now) {
  if (pace.baud > 0) {
    // One start bit, eight data bits and the stop bits. At 115200 bit/s with one stop bit that is
    // 10 bits or 86,806 ns a byte, so a slice of one millisecond holds 11 bytes. At slow rates the
    // slice would round to 0, hence the minimum of 1.
    const double bits = 1.0 + 8.0 + pace.stop_bits;
    byte_time_ = std::chrono::nanoseconds(std::llround(bits * 1e9 / static_cast<double>(pace.baud)));
    slice_bytes_ = static_cast<std::size_t>(std::max<long long>(1, std::chrono::nanoseconds(Millis(1)) / *byte_time_));
  }
  rx_clock_ = tx_last_ = now;
}

// Queues a byte behind those before it and returns the time it is fully sent. On a paced line,
// three bytes due at T are released one, two and three byte times after T. Release times never
// decrease within the queue, so Flush and Arm need to look only at its front.
TimePoint ModuleLine::Enqueue(std::uint8_t value, TimePoint due) {
  if (outbox_.size() >= kOutboxLimit) {
    ++report_.answers_dropped;  // nobody has read COM1 for a long time
    report_.TouchCounters();
    return due;
  }
  TimePoint release = std::max(due, tx_last_);
  if (byte_time_) release += *byte_time_;
  tx_last_ = release;
  outbox_.emplace_back(value, release);
  return release;
}

TimePoint ModuleLine::Reset(bool hardware, TimePoint t) {
  // A restarted module's transmitter drops whatever it had not yet sent.
  outbox_.clear();
  tx_last_ = t;
  return module_.Reset(hardware, t);
}

void ModuleLine::OnPowerCut(std::function<void()> cut) {
  module_.OnPowerCut([this, cut = std::move(cut)] {
    outbox_.clear();  // what the module had not yet sent goes with its power
    if (cut) cut();
  });
}

void ModuleLine::Attach(int master_fd, TimePoint now) {
  fd_ = master_fd;
  outbox_.clear();
  rx_clock_ = tx_last_ = now;
  rx_drained_ = true;
  rx_queued_ = 0;
  pace_waiting_ = write_blocked_ = pollout_seen_ = false;
  quiet_until_.reset();
  module_.Replug();
}

void ModuleLine::Tick(TimePoint now) {
  module_.Advance(now);
  if (fd_ < 0) return;  // the line was cut
  if (quiet_until_ && now >= *quiet_until_) quiet_until_.reset();
  // A paced read that has come due reads at once instead of polling first: with
  // bytes queued that saves one poll per wake-up.
  if (pace_waiting_ && !quiet_until_ && now >= read_due_) {
    pace_waiting_ = false;
    ReadSome(now);
  }
  if (!write_blocked_) Flush(now);
}

void ModuleLine::Arm(PollSet& set, TimePoint now) {
  if (const auto next = module_.Advance(now)) set.WakeAt(*next);
  if (fd_ < 0) return;  // the line was cut
  if (quiet_until_) {
    set.WakeAt(*quiet_until_);
    return;
  }
  short events = 0;
  pace_waiting_ = false;
  if (byte_time_ && !rx_drained_) {
    // Bytes wait in the pty: the next read is due when the line would have
    // delivered the next slice of them (about a millisecond, 11 bytes at 115200
    // bit/s), or all of them if fewer wait, so that the last byte of a block is
    // read at the very time the line delivers it. Each byte still gets its own
    // arrival time from rx_clock_.
    const auto take = static_cast<long>(std::clamp<std::size_t>(rx_queued_, 1, slice_bytes_));
    read_due_ = rx_clock_ + take * *byte_time_;
    pace_waiting_ = now < read_due_;
    if (pace_waiting_) set.WakeAt(read_due_);
  }
  if (!pace_waiting_) events |= POLLIN;
  if (!outbox_.empty()) {
    if (write_blocked_)
      events |= POLLOUT;
    else
      set.WakeAt(outbox_.front().second);
  }
  set.Watch(fd_, events, [this](short revents) { OnEvents(revents); });
}

void ModuleLine::OnEvents(short revents) {
  const TimePoint now = Clock::now();
  // pollout_seen_ is set only around this Flush, to tell it that poll has just promised room.
  if (revents & POLLOUT) {
    write_blocked_ = false;
    pollout_seen_ = true;
    Flush(now);
    pollout_seen_ = false;
  }
  if (revents & POLLIN) {
    ReadSome(now);
  } else if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
    // Cannot happen while the sim holds a slave open; if it does anyway, back
    // off instead of polling the same condition again at once.
    quiet_until_ = now + Millis(100);
  }
}

void ModuleLine::ReadSome(TimePoint now) {
  std::size_t allowed = 64 * 1024;
  if (byte_time_) {
    // While bytes keep waiting, a late turn reads all the line delivered since
    // the last one; only after the queue ran dry was the line idle, and then the
    // byte that woke the module counts as just delivered.
    if (rx_drained_ && rx_clock_ < now - *byte_time_) rx_clock_ = now - *byte_time_;
    // Only as many bytes as the line could have carried since rx_clock_: after 1 ms at 115200
    // bit/s that is 11, and the rest stay in the pty.
    allowed = std::min<std::size_t>(allowed, static_cast<std::size_t>((now - rx_clock_) / *byte_time_));
    if (allowed == 0) return;
  }
  std::uint8_t buf[64 * 1024];
  const ssize_t n = ::read(fd_, buf, allowed);
  if (n <= 0) {
    if (n < 0 && errno == EAGAIN) {
      rx_drained_ = true;
      rx_queued_ = 0;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    quiet_until_ = now + Millis(100);  // EIO: no slave open (not while the sim holds one)
    return;
  }
  if (byte_time_) {
    int queued = 0;
    // A read shorter than asked has emptied the pty, so the ioctl is skipped. If the count cannot
    // be had, the queue is treated as empty and Arm goes back to POLLIN.
    if (static_cast<std::size_t>(n) < allowed || ::ioctl(fd_, FIONREAD, &queued) != 0 || queued <= 0) queued = 0;
    rx_queued_ = static_cast<std::size_t>(queued);
    rx_drained_ = rx_queued_ == 0;
  }
  for (ssize_t i = 0; i < n; ++i) {
    TimePoint t = now;
    if (byte_time_) {
      // Advances by whole byte times instead of jumping to now, so the unused fraction carries
      // over and the rate does not drift.
      rx_clock_ += *byte_time_;
      t = rx_clock_;
    }
    module_.Receive(buf[i], t);
  }
  report_.TouchCounters();
}

// Writes the bytes whose release time has come, in batches of up to 4096. They leave the queue and
// enter the count only once written, so a partial write keeps the rest in order until POLLOUT.
void ModuleLine::Flush(TimePoint now) {
  while (!outbox_.empty() && outbox_.front().second <= now) {
    std::uint8_t buf[4096];
    std::size_t k = 0;
    while (k < sizeof buf && k < outbox_.size() && outbox_[k].second <= now) {
      buf[k] = outbox_[k].first;
      ++k;
    }
    const ssize_t n = ::write(fd_, buf, k);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (pollout_seen_) {
          // POLLOUT said there was room and there was none: wait a little
          // rather than poll the same promise again.
          quiet_until_ = now + Millis(10);
        } else {
          write_blocked_ = true;
        }
        return;
      }
      quiet_until_ = now + Millis(100);
      return;
    }
    outbox_.erase(outbox_.begin(), outbox_.begin() + n);
    report_.from_module += static_cast<std::uint64_t>(n);
    report_.TouchCounters();
    if (static_cast<std::size_t>(n) < k) {
      write_blocked_ = true;
      return;
    }
  }
}

}  // namespace q731
