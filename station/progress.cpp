#include "progress.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>

namespace station {

namespace {

using nlohmann::json;

// The first of `keys` that the object has as a number.
std::optional<double> Number(const json& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const auto it = o.find(k);
    if (it != o.end() && it->is_number()) return it->get<double>();
  }
  return std::nullopt;
}

std::string Text(const json& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const auto it = o.find(k);
    if (it != o.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::vector<std::string> Texts(const json& o, const char* key) {
  std::vector<std::string> out;
  const auto it = o.find(key);
  if (it == o.end()) return out;
  if (it->is_string()) out.push_back(it->get<std::string>());
  if (it->is_array())
    for (const auto& e : *it)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

void ApplyStart(Progress& p, const json& ev) {
  const auto d = ev.find("device");
  if (d != ev.end() && d->is_object()) {
    p.device_path = Text(*d, {"path"});
    // One list of the stable names; the station keeps the two kinds apart.
    for (const auto& link : Texts(*d, "links"))
      (link.find("/by-path/") != std::string::npos ? p.by_path : p.by_id).push_back(link);
    p.usb_serial = Text(*d, {"serial"});
  }
  const auto im = ev.find("images");
  if (im != ev.end() && im->is_object()) {
    p.images = *im;
    const auto files = im->find("files");
    if (files != im->end() && files->is_array())
      for (const auto& f : *files)
        if (f.is_object() && Text(f, {"name"}) == "firmware.bin") p.firmware_sha256 = Text(f, {"sha256"});
  }
}

}  // namespace

int Progress::percent() const {
  if (blocks <= 0) return 0;
  return static_cast<int>(std::lround(100.0 * block / blocks));
}

Change ApplyEventLine(Progress& p, const std::string& line) {
  json ev = json::parse(line, nullptr, false);
  if (ev.is_discarded() || !ev.is_object() || !ev.contains("event") || !ev["event"].is_string()) {
    ++p.bad_lines;
    return Change::kNone;
  }
  ++p.events;
  const std::string kind = ev["event"].get<std::string>();
  if (kind != "wait") p.waiting.clear();
  if (kind == "start") {
    ApplyStart(p, ev);
    return Change::kStart;
  }
  if (kind == "module") {
    // duplink says "unknown" for what the module did not answer.
    const auto known = [&](const char* key) {
      std::string v = Text(ev, {key});
      return v == "unknown" ? std::string() : v;
    };
    p.identity = known("identity");
    p.revision = known("revision");
    return p.identity.empty() && p.revision.empty() ? Change::kNone : Change::kModule;
  }
  if (kind == "stage") {
    p.stage = Text(ev, {"name"});
    p.block = p.blocks = 0;
    p.rate = 0;
    p.left_s.reset();
    return Change::kStage;
  }
  if (kind == "attempt") {
    p.attempt = static_cast<int>(Number(ev, {"number"}).value_or(p.attempt + 1));
    return Change::kAttempt;
  }
  if (kind == "block") {
    const int before = p.percent() / 10;
    p.block = static_cast<int>(Number(ev, {"n"}).value_or(p.block));
    p.blocks = static_cast<int>(Number(ev, {"of"}).value_or(p.blocks));
    p.bytes = Number(ev, {"bytes"}).value_or(p.bytes);
    p.rate = Number(ev, {"rate"}).value_or(0);  // null before duplink has an estimate
    p.left_s = Number(ev, {"left_s"});
    return p.percent() / 10 != before || p.block == p.blocks ? Change::kProgressStep : Change::kNone;
  }
  if (kind == "wait") {
    const bool fresh = p.waiting.empty();
    p.waiting = Text(ev, {"for"});
    p.waited_s = Number(ev, {"seconds"}).value_or(0);
    return fresh ? Change::kWait : Change::kNone;
  }
  if (kind == "done" || kind == "failed") {
    p.cause = Text(ev, {"cause"});
    if (p.cause.empty() && kind == "done") p.cause = "done";
    p.message = Text(ev, {"text"});
    p.duration_s = Number(ev, {"duration_s"});
    p.dropped = static_cast<std::size_t>(Number(ev, {"dropped"}).value_or(0));
    return Change::kEnd;
  }
  return Change::kNone;  // power, radio, bridge: in the unit's log only
}

std::string FormatRate(double bytes_per_second) {
  char buf[32];
  if (bytes_per_second >= 1000.0)
    std::snprintf(buf, sizeof buf, "%.1f kB/s", bytes_per_second / 1000.0);
  else
    std::snprintf(buf, sizeof buf, "%.0f B/s", bytes_per_second);
  return buf;
}

std::string FormatDuration(double seconds) {
  const long s = std::lround(std::max(0.0, seconds));
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

}  // namespace station
