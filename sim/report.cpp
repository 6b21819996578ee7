/*
 * Turns the run's accumulated record into one JSON document and decides when that document is
 * written to disk. Components fill plain fields and mark the report dirty, either for an event or
 * for moving counters; the writer polls those marks on Tick, waits out a settle time and a minimum
 * gap, then serialises everything afresh. Between ticks, Arm gives the event loop the time of the
 * pending write. Serialising leaves the record unchanged, and a write clears both marks, so the
 * next one needs a new change or a direct WriteNow.
 */
#include "report.h"

#include <algorithm>
#include <cmath>

namespace q731 {
namespace {

// Bounds only the detailed list of unexpected bytes; the totals go on counting past it.
constexpr std::size_t kUnexpectedListed = 64;

// Keeps three decimals of a millisecond, which is whole microseconds: 12.34567 becomes 12345.67,
// rounds to 12346 and comes out as 12.346.
double Round3(double ms) { return std::round(ms * 1000.0) / 1000.0; }

// An unset time becomes null, so a reader can tell "has not happened" from an event at 0 ms.
nlohmann::json OptMs(const std::optional<double>& ms) {
  return ms ? nlohmann::json(Round3(*ms)) : nlohmann::json(nullptr);
}

// Null means no byte was recorded; a recorded byte of value 0 still comes out as hex text.
nlohmann::json OptHex(const std::optional<std::uint8_t>& v) {
  return v ? nlohmann::json(Hex8(*v)) : nlohmann::json(nullptr);
}

// An attempt still in progress has the same keys as a finished one: what is not known yet is null,
// and so are an empty reason and an empty answer.
nlohmann::json StageJson(const StageAttemptRecord& s) {
  nlohmann::json j = {
      {"stage", s.stage},
      {"attempt", s.attempt},
      {"outcome", s.outcome},
      {"reason", s.reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.reason)},
      {"answer", s.answer.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.answer)},
      {"bytes", s.bytes},
      {"expected_bytes", s.expected_bytes},
      {"declared_length", s.declared_length ? nlohmann::json(*s.declared_length) : nlohmann::json(nullptr)},
      {"first_mismatch_offset",
       s.first_mismatch_offset ? nlohmann::json(*s.first_mismatch_offset) : nlohmann::json(nullptr)},
      {"checksum_received", OptHex(s.checksum_received)},
      {"checksum_expected", Hex8(s.checksum_expected)},
      {"checksum_computed", Hex8(s.checksum_computed)},
      {"acks_sent", s.acks_sent},
      {"start_ms", Round3(s.start_ms)},
      {"end_ms", OptMs(s.end_ms)},
      {"last_byte_ms", Round3(s.last_byte_ms)},
  };
  // These keys are absent, not null, for the other stages, so a reader must test for them or look
  // at the stage first.
  if (s.stage == 3) {
    j["odd_checksum_received"] = OptHex(s.odd_checksum_received);
    j["odd_checksum_expected"] = Hex8(s.odd_checksum_expected);
    j["odd_checksum_computed"] = Hex8(s.odd_checksum_computed);
    j["fixed_size_field"] = s.fixed_size_field;
  }
  return j;
}

}  // namespace

// One call raises the total and one entry in each of the three breakdowns by exactly one, so each
// breakdown adds up to the total.
void Report::AddUnexpected(const std::string& state, std::uint8_t value, TimePoint t, int step, const char* kind) {
  ++unexpected_count_;
  ++unexpected_by_state_[state];
  // The step is stored as text because nlohmann::json makes an object only of a map with string
  // keys; integer keys would give an array of pairs. The keys therefore sort as text, "10" before
  // "2".
  ++unexpected_by_step_[std::to_string(step)];
  ++unexpected_by_kind_[kind];
  // The earliest entries are kept and later ones are not listed: the 65th byte raises the counts
  // but leaves the list at 64.
  if (unexpected_first_.size() < kUnexpectedListed) unexpected_first_.push_back({state, value, Ms(t), step, kind});
  Touch();
}

// Builds the whole document from the current fields on each call. The time passed in affects only
// elapsed_ms; the other times were fixed when they were recorded.
nlohmann::json Report::ToJson(TimePoint now) const {
  using nlohmann::json;
  json j;
  j["dir"] = dir;
  j["mode"] = mode;
  j["options"] = options;
  j["elapsed_ms"] = Round3(Ms(now));
  j["module_state"] = module_state;

  // Starting from an explicit array makes an empty list come out as [] and not null. The other
  // lists below do the same.
  json ril = json::array();
  for (const auto& r : ril_requests) {
    ril.push_back({{"name", r.name},
                   {"code", r.code},
                   {"code_hex", Hex32(r.code)},
                   {"accepted", r.accepted},
                   {"error", r.error},
                   {"input_length", r.input_length},
                   {"input_all_zero", r.input_all_zero},
                   {"output_capacity", r.output_capacity},
                   {"output_length", r.output_length},
                   {"connection", r.connection},
                   {"time_ms", Round3(r.time_ms)}});
  }
  j["ril_requests"] = ril;
  j["ril"] = {{"connections", ril_connections},
              {"busy_refusals", ril_busy_refusals},
              {"malformed_frames", ril_malformed},
              {"dropped_mid_request", ril_dropped_mid_request},
              {"radio_suspended", radio_suspended}};

  json resets = json::array();
  for (const auto& r : module_resets) {
    resets.push_back({{"kind", r.kind},
                      {"time_ms", Round3(r.time_ms)},
                      {"state_before", r.state_before},
                      {"casting_ms", Round3(r.casting_ms)},
                      {"casting_count", r.casting_count},
                      {"ready_ms", Round3(r.ready_ms)}});
  }
  j["module_resets"] = resets;

  json hs = json::array();
  for (const auto& h : handshakes) {
    hs.push_back({{"time_ms", Round3(h.time_ms)},
                  {"since_reset_ms", Round3(h.since_reset_ms)},
                  {"x55_since_reset", h.x55_since_reset},
                  {"answer", h.answer},
                  {"late_x55", h.late_x55}});
  }
  j["handshakes"] = hs;

  json cadence = {{"count", x55_count},
                  {"intervals", x55_intervals_.size()},
                  {"min_interval_ms", nullptr},
                  {"median_interval_ms", nullptr},
                  {"max_interval_ms", nullptr}};
  // With no interval recorded the three values stay null, and nth_element and minmax_element are
  // never dereferenced on an empty range.
  if (!x55_intervals_.empty()) {
    // Works on a copy because nth_element reorders its input, while this method is const and the
    // recorded order must stay.
    std::vector<double> v = x55_intervals_;
    // For an even count this picks the upper of the two middle values, not their mean: of 10, 11,
    // 12 and 20 it takes index 2, giving 12.
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    cadence["median_interval_ms"] = Round3(*mid);
    const auto [mn, mx] = std::minmax_element(v.begin(), v.end());
    cadence["min_interval_ms"] = Round3(*mn);
    cadence["max_interval_ms"] = Round3(*mx);
  }
  j["cadence"] = cadence;

  json st = json::array();
  for (const auto& s : stages) st.push_back(StageJson(s));
  j["stages"] = st;

  // A single object with fixed keys, written from its defaults even before anything has filled it:
  // the verdict is then "none" and both received sums are null.
  j["firmware"] = {{"seen", firmware.seen},
                   {"declared_length", firmware.declared_length},
                   {"bytes_received", firmware.bytes_received},
                   {"full_blocks", firmware.full_blocks},
                   {"last_block_length", firmware.last_block_length},
                   {"even_sum_received", OptHex(firmware.even_sum_received)},
                   {"odd_sum_received", OptHex(firmware.odd_sum_received)},
                   {"even_sum_computed", Hex8(firmware.even_sum_computed)},
                   {"odd_sum_computed", Hex8(firmware.odd_sum_computed)},
                   {"even_sum_expected", Hex8(firmware.even_sum_expected)},
                   {"odd_sum_expected", Hex8(firmware.odd_sum_expected)},
                   {"matches_image", firmware.matches_image},
                   {"verdict", firmware.verdict},
                   {"answer", firmware.answer.empty() ? json(nullptr) : json(firmware.answer)},
                   {"verdict_ms", OptMs(firmware.verdict_ms)}};

  json dr = json::array();
  for (const auto& [line, ms] : device_resets) dr.push_back({{"request", line}, {"time_ms", Round3(ms)}});
  j["device_resets"] = dr;

  json un = json::array();
  for (const auto& u : unexpected_first_)
    un.push_back({{"state", u.state},
                  {"byte", Hex8(u.value)},
                  {"time_ms", Round3(u.time_ms)},
                  {"step", u.step},
                  {"kind", u.kind}});
  j["unexpected_bytes"] = {{"count", unexpected_count_},
                           {"by_state", unexpected_by_state_},
                           {"by_step", unexpected_by_step_},
                           {"by_kind", unexpected_by_kind_},
                           {"first", un}};
  j["hang_up"] =
      hang_up
          ? json{{"step", hang_up->step},
                 {"nth", hang_up->nth},
                 {"time_ms", Round3(hang_up->time_ms)},
                 {"offered_again_ms", hang_up->offered_again_ms ? json(Round3(*hang_up->offered_again_ms)) : json()}}
          : json(nullptr);
  j["slow_answer_ms"] = OptMs(slow_answer_ms);
  // Copied in as it stands; it is null until a playback stores its own section here.
  j["replay"] = replay;
  j["power_cut"] =
      power_cut ? json{{"block", power_cut->block}, {"time_ms", Round3(power_cut->time_ms)}} : json(nullptr);
  json at = json::array();
  for (const auto& [line, ms] : at_commands) at.push_back({{"line", line}, {"time_ms", Round3(ms)}});
  j["identity"] = {
      {"imei", imei}, {"revision", revision}, {"revision_after_update", revision_after_update}, {"at_commands", at}};

  // An explicit object, so that a run without relays gives {} and not null.
  json rel = json::object();
  for (const auto& [port, c] : relays) rel[port] = {{"to_far", c.to_far}, {"from_far", c.from_far}};
  j["bytes"] = {
      {"to_module", to_module}, {"from_module", from_module}, {"answers_dropped", answers_dropped}, {"relays", rel}};

  json ac = json::array();
  for (const auto& [online, ms] : ac_changes) ac.push_back({{"online", online}, {"time_ms", Round3(ms)}});
  j["power"] = {{"ac_online", ac_online}, {"changes", ac}};

  json timings = {{"first_x55_ms", OptMs(first_x55_ms)},
                  {"first_reset_ms", OptMs(first_reset_ms)},
                  {"first_a0_ms", OptMs(first_a0_ms)},
                  {"firmware_start_ms", OptMs(firmware_start_ms)},
                  {"firmware_end_ms", OptMs(firmware_end_ms)},
                  {"firmware_duration_ms", nullptr},
                  {"update_ms", nullptr}};
  // Needs both ends, otherwise the value stays null. The difference is taken before rounding:
  // 100.0004 to 200.0006 gives 100.0, where rounding each end first would give 100.001.
  if (firmware_start_ms && firmware_end_ms)
    timings["firmware_duration_ms"] = Round3(*firmware_end_ms - *firmware_start_ms);
  // Counted from the first 0x55, so it also covers what came before the firmware transfer.
  if (first_x55_ms && firmware_end_ms) timings["update_ms"] = Round3(*firmware_end_ms - *first_x55_ms);
  j["timings"] = timings;

  j["child"] = child_command.empty()
                   ? json(nullptr)
                   : json{{"command", child_command},
                          {"exit_status", child_exit_status ? json(*child_exit_status) : json(nullptr)}};
  j["exit_reason"] = exit_reason.empty() ? json(nullptr) : json(exit_reason);
  return j;
}

// An event outranks moving counters: when both marks are set, the shorter default gap of 20 ms
// applies, not 500 ms. No value means there is nothing to write.
std::optional<Millis> ReportWriter::Gap() const {
  if (report_.dirty()) return min_gap_;
  if (report_.counters_dirty()) return counters_gap_;
  return std::nullopt;
}

namespace {
// How long a changed report waits before it is written (see changed_seen_).
constexpr Millis kSettle{2};
}  // namespace

// The later of two limits: the settle time after the change was seen, and the gap after the last
// write. With a 20 ms gap and a write at 1000, a change seen at 1005 is due at 1020, one seen at
// 1100 at 1102. Before the first write only the settle time counts.
std::optional<TimePoint> ReportWriter::Due() const {
  const auto gap = Gap();
  if (!gap || !changed_seen_) return std::nullopt;
  TimePoint due = *changed_seen_ + kSettle;
  if (last_write_) due = std::max(due, *last_write_ + *gap);
  return due;
}

void ReportWriter::Tick(TimePoint now) {
  if (!Gap()) return;
  // Must come before Due(), which has no value until this is set. Later ticks leave it alone, so a
  // steady stream of changes cannot keep pushing the write back.
  if (!changed_seen_) changed_seen_ = now;
  if (now >= *Due()) WriteNow(now);
}

// Depends on an earlier Tick having noted the change; until then there is no due time and no
// wake-up is asked for.
void ReportWriter::Arm(PollSet& set, TimePoint /*now*/) {
  if (const auto due = Due()) set.WakeAt(*due);
}

std::string ReportWriter::WriteNow(TimePoint now) {
  // dump throws on a string that is not valid UTF-8, so text taken from the line must be made
  // printable before it is stored in the report.
  std::string text = report_.ToJson(now).dump(2) + "\n";
  WriteFileAtomically(path_, text);
  // Cleared only once the write has returned: an exception on the way here leaves the change
  // pending for a later tick.
  report_.Clean();
  last_write_ = now;
  // Lets the next change start a settle time of its own.
  changed_seen_.reset();
  return text;
}

}  // namespace q731
