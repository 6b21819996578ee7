#include "replay.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <unistd.h>

namespace q731 {
namespace {

constexpr std::uint8_t kCast = 0x55;
constexpr std::size_t kShownBytes = 8;  // bytes shown each side of a departure

// A reset as the tool's recorder notes it.
bool IsReset(const std::string& comment) { return comment.rfind("radio request reset: done", 0) == 0; }

std::string HexBytes(const std::uint8_t* data, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (!out.empty()) out += ' ';
    out += Hex8(data[i]);
  }
  return out;
}
std::string HexBytes(const std::string& s) {
  return HexBytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

std::vector<ReplayStep> ReplayScript(const PcapngRecording& recording, const std::string& file) {
  std::optional<std::uint32_t> com1;
  for (std::uint32_t i = 0; i < recording.interfaces.size(); ++i)
    if (recording.interfaces[i] == "COM1:") com1 = i;
  if (!com1) throw std::runtime_error(file + ": no recording of COM1: in it");
  std::vector<ReplayStep> steps;
  for (const PcapngPacket& p : recording.packets) {
    if (p.interface_id != *com1 || !p.rtac) continue;
    if (p.event == kRtacDataLost)
      throw std::runtime_error(file + ": frame " + std::to_string(p.frame) +
                               ": bytes were summarised to keep the recording within its size bound; it cannot be "
                               "played back");
    if (p.event == kRtacStatus && IsReset(p.comment)) {
      steps.push_back({ReplayStep::Kind::Reset, {}, false, p.frame, {}, p.time_us});
      continue;
    }
    if (p.data.empty() || (p.event != kRtacTx && p.event != kRtacRx)) continue;
    if (p.event == kRtacRx) {
      steps.push_back({ReplayStep::Kind::Answer, p.data, false, p.frame, {}, p.time_us});
      continue;
    }
    // The caster writes its 0x55 one at a time; a run of such writes is one
    // stretching step.
    const bool cast = p.data.size() == 1 && static_cast<std::uint8_t>(p.data[0]) == kCast;
    ReplayStep* last = steps.empty() ? nullptr : &steps.back();
    if (last != nullptr && last->kind == ReplayStep::Kind::Expect && last->elastic == cast) {
      last->frames.emplace_back(last->bytes.size(), p.frame);
      last->bytes += p.data;
      continue;
    }
    steps.push_back({ReplayStep::Kind::Expect, p.data, cast, p.frame, {{0, p.frame}}, p.time_us});
  }
  if (steps.empty()) throw std::runtime_error(file + ": no bytes of COM1: in it");
  return steps;
}

ReplayLine::ReplayLine(int master_fd, std::vector<ReplayStep> steps, bool fast, std::string file, Report& report,
                       TimePoint now)
    : fd_(master_fd),
      report_(report),
      steps_(std::move(steps)),
      fast_(fast),
      file_(std::move(file)),
      origin_(now),
      through_at_(now) {
  for (const ReplayStep& s : steps_)
    if (s.kind == ReplayStep::Kind::Answer) ++answers_;
  if (!steps_.empty()) through_recorded_us_ = steps_.front().time_us;
  Advance(now);
  Publish();
}

// The report's replay section, rewritten when the playback has moved on.
void ReplayLine::Publish() {
  if (pos_ == published_pos_ && departure_.has_value() == published_departure_) return;
  published_pos_ = pos_;
  published_departure_ = departure_.has_value();
  report_.replay = ReportJson();
  report_.Touch();
}

TimePoint ReplayLine::Reset(bool /*hardware*/, TimePoint t) {
  ++resets_;
  Advance(t);
  return t;
}

// Past every step that needs nothing more from the tool: answers are queued
// (due the recorded pause after the step before them), a reset is through once
// a request has come.
void ReplayLine::Advance(TimePoint now) {
  while (pos_ < steps_.size()) {
    const ReplayStep& step = steps_[pos_];
    if (step.kind == ReplayStep::Kind::Answer) {
      TimePoint due = now;
      if (!fast_ && step.time_us > through_recorded_us_)
        due = std::max(now, through_at_ + std::chrono::microseconds(step.time_us - through_recorded_us_));
      outbox_.emplace_back(step.bytes, due);
      through_at_ = due;
      through_recorded_us_ = step.time_us;
      ++pos_;
      continue;
    }
    if (step.kind == ReplayStep::Kind::Reset) {
      if (resets_used_ >= resets_) return;
      ++resets_used_;
      through_at_ = now;
      through_recorded_us_ = step.time_us;
      ++pos_;
      continue;
    }
    return;  // the tool's bytes are awaited
  }
}

void ReplayLine::Depart(const ReplayStep& step, std::size_t at, const std::uint8_t* data, std::size_t n,
                        TimePoint now) {
  if (departure_) return;
  Departure d;
  d.frame = step.frame;
  for (const auto& [offset, frame] : step.frames)
    if (offset <= at) d.frame = frame;
  d.offset = expected_total_;
  d.expected = HexBytes(step.bytes.substr(at, kShownBytes));
  d.received = HexBytes(data, std::min(n, kShownBytes));
  d.time_ms = MsSince(origin_, now);
  departure_ = d;
}

void ReplayLine::Take(const std::uint8_t* data, std::size_t n, TimePoint now) {
  std::size_t i = 0;
  while (i < n) {
    Advance(now);
    if (pos_ >= steps_.size()) {
      // The recording is over. A caster that the tool resumed as it gave up
      // may get a 0x55 or two out before the end, as the clock has it; any
      // other byte the recorded tool never sent.
      if (data[i] == kCast) {
        ++i;
        continue;
      }
      static const ReplayStep kEnd{ReplayStep::Kind::Expect, {}, false, 0, {}, 0};
      if (!departure_) {
        Depart(kEnd, 0, data + i, n - i, now);
        departure_->frame = steps_.empty() ? 0 : steps_.back().frame;
        departure_->expected = "(end of the recording)";
      }
      return;
    }
    const ReplayStep& step = steps_[pos_];
    if (step.kind != ReplayStep::Kind::Expect) {
      // A reset not yet asked for: the caster goes on meanwhile.
      if (data[i] == kCast && cast_tail_) {
        ++i;
        continue;
      }
      if (!departure_) {
        Depart(step, 0, data + i, n - i, now);
        departure_->expected = "(a reset request, recorded in frame " + std::to_string(step.frame) + ")";
      }
      ++i;
      continue;
    }
    if (step.elastic) {
      if (data[i] == kCast) {
        ++cast_seen_;
        ++i;
        continue;
      }
      // The run is over (or the tool cast none here: the caster's count
      // follows the clock): this byte is the next step's.
      cast_seen_ = 0;
      cast_tail_ = true;
      expected_total_ += step.bytes.size();
      through_at_ = now;
      through_recorded_us_ = step.time_us;
      ++pos_;
      continue;
    }
    // A late 0x55 from a caster that has just stopped.
    if (offset_ == 0 && cast_tail_ && data[i] == kCast && static_cast<std::uint8_t>(step.bytes[0]) != kCast) {
      ++i;
      continue;
    }
    cast_tail_ = false;
    const auto expected = static_cast<std::uint8_t>(step.bytes[offset_]);
    if (data[i] != expected) Depart(step, offset_, data + i, n - i, now);
    ++offset_;
    ++i;
    ++expected_total_;
    if (offset_ == step.bytes.size()) {
      offset_ = 0;
      through_at_ = now;
      through_recorded_us_ = step.time_us;
      ++pos_;
    }
  }
  Advance(now);
}

// An elastic step whose 0x55 have come is through when the next step needs no
// more of the tool (an answer, a reset): it must not wait for a byte that
// will only come after the answer.
bool ReplayLine::CastRunOver() const {
  return pos_ + 1 < steps_.size() && steps_[pos_].kind == ReplayStep::Kind::Expect && steps_[pos_].elastic &&
         cast_seen_ > 0 && steps_[pos_ + 1].kind != ReplayStep::Kind::Expect;
}

void ReplayLine::Tick(TimePoint now) {
  if (CastRunOver()) {
    const ReplayStep& step = steps_[pos_];
    cast_seen_ = 0;
    cast_tail_ = true;
    expected_total_ += step.bytes.size();
    // The pause before the answer runs from the run's first 0x55, as
    // recorded: the boot ROM's start-up after the reset.
    through_at_ = now;
    through_recorded_us_ = step.time_us;
    ++pos_;
    Advance(now);
  }
  Flush(now);
  Publish();
}

void ReplayLine::Flush(TimePoint now) {
  while (true) {
    if (writing_.empty()) {
      if (outbox_.empty() || outbox_.front().second > now) return;
      writing_ = std::move(outbox_.front().first);
      outbox_.pop_front();
    }
    const ssize_t n = ::write(fd_, writing_.data(), writing_.size());
    if (n < 0) return;  // EAGAIN: the pty is full; POLLOUT brings it back
    answered_ += static_cast<std::uint64_t>(n);
    writing_.erase(0, static_cast<std::size_t>(n));
    if (!writing_.empty()) return;
  }
}

void ReplayLine::Read(TimePoint now) {
  std::uint8_t buf[64 * 1024];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) return;
  received_ += static_cast<std::uint64_t>(n);
  Take(buf, static_cast<std::size_t>(n), now);
  Flush(now);
}

void ReplayLine::Arm(PollSet& set, TimePoint now) {
  short events = POLLIN;
  if (!writing_.empty()) events |= POLLOUT;
  set.Watch(fd_, events, [this](short revents) {
    const TimePoint t = Clock::now();
    if (revents & POLLIN) Read(t);
    if (revents & POLLOUT) Flush(t);
  });
  if (writing_.empty() && !outbox_.empty()) set.WakeAt(std::max(now, outbox_.front().second));
  // A run of 0x55 just over, an answer behind it.
  if (CastRunOver()) set.WakeAt(now);
}

nlohmann::json ReplayLine::ReportJson() const {
  nlohmann::json departure = nullptr;
  if (departure_)
    departure = {{"frame", departure_->frame},
                 {"offset", departure_->offset},
                 {"expected", departure_->expected},
                 {"received", departure_->received},
                 {"time_ms", departure_->time_ms}};
  return {{"file", file_},
          {"fast", fast_},
          {"steps", steps_.size()},
          {"steps_through", pos_},
          // A run of 0x55 at the end is through with however many came.
          {"complete", pos_ >= steps_.size() || (pos_ + 1 == steps_.size() && steps_[pos_].elastic)},
          {"answers", answers_},
          {"bytes_received", received_},
          {"bytes_answered", answered_},
          {"resets", resets_},
          {"departure", departure}};
}

}  // namespace q731
