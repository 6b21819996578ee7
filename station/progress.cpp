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
  // The device may come as a path with its names beside it, or as an object.
  const json* dev = &ev;
  const auto d = ev.find("device");
  if (d != ev.end() && d->is_object()) dev = &*d;
  if (d != ev.end() && d->is_string()) p.device_path = d->get<std::string>();
  if (dev != &ev) p.device_path = Text(*dev, {"path", "device"});
  p.by_id = Texts(*dev, "by_id");
  p.by_path = Texts(*dev, "by_path");
  p.usb_serial = Text(*dev, {"usb_serial", "serial"});
  const auto im = ev.find("images");
  if (im != ev.end()) {
    p.images = *im;
    // An array of {name, sha256} or an object keyed by file name.
    auto take = [&](const std::string& name, const json& entry) {
      if (name.find("firmware") != std::string::npos && entry.is_object()) p.firmware_sha256 = Text(entry, {"sha256"});
    };
    if (im->is_array())
      for (const auto& e : *im) take(e.is_object() ? Text(e, {"name", "file"}) : "", e);
    if (im->is_object())
      for (const auto& [k, e] : im->items()) take(k, e);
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
  if (kind == "stage") {
    p.stage = Text(ev, {"name", "stage"});
    p.block = p.blocks = 0;
    p.rate = 0;
    p.left_s.reset();
    return Change::kStage;
  }
  if (kind == "attempt") {
    p.attempt = static_cast<int>(Number(ev, {"number", "attempt"}).value_or(p.attempt + 1));
    return Change::kAttempt;
  }
  if (kind == "block") {
    const int before = p.percent() / 10;
    p.block = static_cast<int>(Number(ev, {"n", "block"}).value_or(p.block));
    p.blocks = static_cast<int>(Number(ev, {"of", "blocks", "total"}).value_or(p.blocks));
    p.bytes = Number(ev, {"bytes", "bytes_sent"}).value_or(p.bytes);
    p.rate = Number(ev, {"rate", "bytes_per_second", "rate_bps"}).value_or(p.rate);
    p.left_s = Number(ev, {"left", "time_left", "left_s", "seconds_left"});
    return p.percent() / 10 != before || p.block == p.blocks ? Change::kProgressStep : Change::kNone;
  }
  if (kind == "wait") {
    const bool fresh = p.waiting.empty();
    p.waiting = Text(ev, {"for", "what", "waiting_for"});
    p.waited_s = Number(ev, {"seconds", "waited", "for_s", "elapsed"}).value_or(0);
    return fresh ? Change::kWait : Change::kNone;
  }
  if (kind == "done" || kind == "failed") {
    p.cause = Text(ev, {"cause"});
    if (p.cause.empty() && kind == "done") p.cause = "done";
    p.message = Text(ev, {"text", "message"});
    p.duration_s = Number(ev, {"duration", "duration_s"});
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
