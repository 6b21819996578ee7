// The test build's devices: scripted in-memory serial lines under the shared
// serial port (so time-outs, aborts and event waits are the Linux build's own),
// added to the devices' table (devices.cpp), whose OpenDevice opens them here
// (internal::OpenSerial).
//
// A line's input is a queue of timed items (bytes, a break, a line error, a
// hang-up), each due no earlier than the one before it. A blocked call waits in
// poll on its thread's eventfd with the time of the next due item as its
// limit; every script change writes to the eventfds of the calls waiting on the
// device, so they look again at once.
//
// What a test reads back comes from two places: the line keeps what reaches
// the device (the bytes written, the line settings, the escape functions), and
// the port's record (CallRecord) what only the port sees (every call by name,
// the time-outs, the purges).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/core/serial_port.h"
#include "platform/errors.h"
#include "platform/test/test_internal.h"
#include "platform/test/test_platform.h"

namespace platform::test {

struct SerialDevice::State {
  enum class Kind { Data, Break, Error, HangUp };
  struct Item {
    Kind kind;
    Bytes bytes;
    DWORD errors = 0;
    SerialClock::time_point due;
  };
  struct WriteStep {
    bool fail;
    std::size_t take;
    DWORD error;
  };

  explicit State(std::wstring n) : name(std::move(n)) {}

  // With mutex held.
  void Notify() {
    const std::uint64_t one = 1;
    for (int fd : listeners) {
      [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    }
    writtenCv.notify_all();
  }
  bool Due(SerialClock::time_point now) const { return !input.empty() && input.front().due <= now; }
  bool HungUp(SerialClock::time_point now) const { return hangUpAt && *hangUpAt <= now; }
  void Push(Item item, milliseconds after) {
    std::lock_guard lock(mutex);
    item.due = std::max(SerialClock::now() + after, lastDue);
    lastDue = item.due;
    if (item.kind == Kind::HangUp && !hangUpAt) hangUpAt = item.due;
    input.push_back(std::move(item));
    Notify();
  }

  const std::wstring name;
  mutable std::mutex mutex;
  mutable std::condition_variable writtenCv;
  std::deque<Item> input;
  SerialClock::time_point lastDue{};
  std::optional<SerialClock::time_point> hangUpAt;
  std::deque<WriteStep> writeScript;
  std::optional<int> readFailure;  // the next read fails with this errno
  bool stalled = false;
  Bytes written;
  std::vector<std::string> calls;
  std::optional<DCB> lastDcb;
  std::optional<COMMTIMEOUTS> lastTimeouts;
  std::vector<DWORD> purges, escapes;
  bool open = false;
  int opens = 0;
  std::vector<int> listeners;  // the eventfds of the calls blocked in the line
  std::function<void(const std::string&)> onCall;
};

namespace {

using internal::Devices;
using internal::TheDevices;
using internal::Upper;
using State = SerialDevice::State;

class MemoryLine final : public SerialLine {
 public:
  explicit MemoryLine(std::shared_ptr<State> state) : s_(std::move(state)) {}
  ~MemoryLine() override { Release(); }

  DWORD Apply(const DCB& dcb) override {
    std::lock_guard lock(s_->mutex);
    s_->lastDcb = dcb;
    return ERROR_SUCCESS;
  }
  void ReadBack(DCB&) override {}  // the port keeps the DCB as last set

  LineInput Read(BYTE* out, std::size_t max) override {
    LineInput in;
    std::lock_guard lock(s_->mutex);
    if (s_->readFailure) {
      const int err = *std::exchange(s_->readFailure, std::nullopt);
      if (DeviceGoneErrno(err)) {
        in.hungUp = true;
        if (!s_->hangUpAt) s_->hangUpAt = SerialClock::now();
      } else {
        in.error = DeviceErrorFromErrno(s_->name, "(test device)", "read", err);
      }
      return in;
    }
    const auto now = SerialClock::now();
    std::size_t taken = 0;
    while (s_->Due(now) && taken < max) {
      State::Item& item = s_->input.front();
      if (item.kind == State::Kind::HangUp) {
        in.hungUp = true;
        break;  // stays queued: the device is gone for good
      }
      if (item.kind == State::Kind::Break) in.breakSeen = true;
      if (item.kind == State::Kind::Error) in.errors |= item.errors;
      const std::size_t n = std::min(max - taken, item.bytes.size());
      std::copy_n(item.bytes.begin(), n, out + taken);
      taken += n;
      if (n < item.bytes.size()) {
        item.bytes.erase(item.bytes.begin(), item.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        item.kind = State::Kind::Data;  // its event has been reported
        break;
      }
      s_->input.pop_front();
    }
    in.bytes = taken;
    return in;
  }

  LineOutput Write(const BYTE* data, std::size_t size) override {
    LineOutput o;
    std::lock_guard lock(s_->mutex);
    if (s_->HungUp(SerialClock::now())) {
      o.hungUp = true;
      o.error = ERROR_IO_DEVICE;
      return o;
    }
    if (!s_->writeScript.empty()) {
      const State::WriteStep step = s_->writeScript.front();
      s_->writeScript.pop_front();
      if (step.fail) {
        o.error = step.error;
        return o;
      }
      o.bytes = std::min(step.take, size);
      o.endNow = true;
    } else if (s_->stalled) {
      return o;
    } else {
      o.bytes = size;
    }
    s_->written.insert(s_->written.end(), data, data + o.bytes);
    s_->Notify();
    return o;
  }

  unsigned Wait(bool read, bool write, int wakeFd, std::optional<SerialClock::time_point> deadline) override {
    std::optional<SerialClock::time_point> limit = deadline;
    {
      std::lock_guard lock(s_->mutex);
      const auto now = SerialClock::now();
      unsigned ready = 0;
      if (read && s_->Due(now)) ready |= kLineReadable;
      if (write && !s_->stalled) ready |= kLineWritable;
      if (s_->HungUp(now) && (write || !read)) ready |= kLineHangUp;
      if (ready != 0) return ready;
      if (read && !s_->input.empty()) limit = limit ? std::min(*limit, s_->input.front().due) : s_->input.front().due;
      if (write && s_->hangUpAt) limit = limit ? std::min(*limit, *s_->hangUpAt) : *s_->hangUpAt;
      s_->listeners.push_back(wakeFd);
      s_->writtenCv.notify_all();  // for WaitBlocked
    }
    int timeoutMs = -1;
    if (limit) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - SerialClock::now()).count();
      timeoutMs = left < 0 ? 0 : static_cast<int>(left);
    }
    pollfd p{wakeFd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    std::lock_guard lock(s_->mutex);
    auto& l = s_->listeners;
    l.erase(std::find(l.begin(), l.end(), wakeFd));
    return r > 0 ? kLineWoken : 0;
  }

  DWORD Flush(bool rx, bool) override {
    if (!rx) return ERROR_SUCCESS;
    std::lock_guard lock(s_->mutex);
    const auto now = SerialClock::now();
    auto& in = s_->input;
    in.erase(std::remove_if(in.begin(), in.end(),
                            [&](const State::Item& i) { return i.kind == State::Kind::Data && i.due <= now; }),
             in.end());
    return ERROR_SUCCESS;
  }

  // Escapes() is kept here, in the device operation itself: the port hands the
  // line only the functions it has accepted, which is what the record lists.
  DWORD Escape(DWORD function) override {
    std::lock_guard lock(s_->mutex);
    s_->escapes.push_back(function);
    return ERROR_SUCCESS;
  }

  DWORD InputQueued() override {
    std::lock_guard lock(s_->mutex);
    const auto now = SerialClock::now();
    DWORD in = 0;
    for (const auto& item : s_->input)
      if (item.due <= now) in += static_cast<DWORD>(item.bytes.size());
    return in;
  }
  DWORD OutputQueued() override { return 0; }

  void Release() override {
    std::lock_guard lock(s_->mutex);
    if (!released_) s_->open = false;
    released_ = true;
  }

 private:
  std::shared_ptr<State> s_;
  bool released_ = false;
};

// The device's record of the calls on its port: Calls(), LastTimeouts(),
// Purges() and the OnCall hook. These are the port's calls, most of which
// never reach the line, so the port tells them to this record beside it.
class CallRecord final : public SerialPortRecord {
 public:
  explicit CallRecord(std::shared_ptr<State> state) : s_(std::move(state)) {}

  void Call(const std::string& call) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(s_->mutex);
      s_->calls.push_back(call);
      hook = s_->onCall;
    }
    if (hook) hook(call);
  }
  void Timeouts(const COMMTIMEOUTS& t) override {
    std::lock_guard lock(s_->mutex);
    s_->lastTimeouts = t;
  }
  void Purge(DWORD flags) override {
    std::lock_guard lock(s_->mutex);
    s_->purges.push_back(flags);
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace

// ---- SerialDevice ----

void SerialDevice::Arrive(Bytes bytes, milliseconds after) {
  state_->Push({State::Kind::Data, std::move(bytes)}, after);
}
void SerialDevice::Break(milliseconds after) { state_->Push({State::Kind::Break, {}}, after); }
void SerialDevice::LineError(DWORD ceErrors, Bytes bytes, milliseconds after) {
  state_->Push({State::Kind::Error, std::move(bytes), ceErrors}, after);
}
void SerialDevice::HangUp(milliseconds after) { state_->Push({State::Kind::HangUp, {}}, after); }

void SerialDevice::TakeOnWrite(std::size_t k) {
  std::lock_guard lock(state_->mutex);
  state_->writeScript.push_back({false, k, 0});
}
void SerialDevice::FailRead(int err) {
  std::lock_guard lock(state_->mutex);
  state_->readFailure = err;
  state_->Notify();  // a waiting call looks again, and reads
}

void SerialDevice::FailWrite(DWORD error) {
  std::lock_guard lock(state_->mutex);
  state_->writeScript.push_back({true, 0, error});
}
void SerialDevice::StallWrites(bool stalled) {
  std::lock_guard lock(state_->mutex);
  state_->stalled = stalled;
  state_->Notify();
}

Bytes SerialDevice::Written() const {
  std::lock_guard lock(state_->mutex);
  return state_->written;
}
Bytes SerialDevice::WaitWritten(std::size_t count, milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  state_->writtenCv.wait_for(lock, limit, [&] { return state_->written.size() >= count; });
  return state_->written;
}
bool SerialDevice::WaitBlocked(std::size_t count, milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->writtenCv.wait_for(lock, limit, [&] { return state_->listeners.size() >= count; });
}
void SerialDevice::OnCall(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->onCall = std::move(hook);
}
void SerialDevice::ClearWritten() {
  std::lock_guard lock(state_->mutex);
  state_->written.clear();
}
std::vector<std::string> SerialDevice::Calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}
std::optional<DCB> SerialDevice::LastDcb() const {
  std::lock_guard lock(state_->mutex);
  return state_->lastDcb;
}
std::optional<COMMTIMEOUTS> SerialDevice::LastTimeouts() const {
  std::lock_guard lock(state_->mutex);
  return state_->lastTimeouts;
}
std::vector<DWORD> SerialDevice::Purges() const {
  std::lock_guard lock(state_->mutex);
  return state_->purges;
}
std::vector<DWORD> SerialDevice::Escapes() const {
  std::lock_guard lock(state_->mutex);
  return state_->escapes;
}
bool SerialDevice::IsOpen() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}
int SerialDevice::Opens() const {
  std::lock_guard lock(state_->mutex);
  return state_->opens;
}
std::size_t SerialDevice::Pending() const {
  std::lock_guard lock(state_->mutex);
  const auto now = SerialClock::now();
  std::size_t n = 0;
  for (const auto& item : state_->input)
    if (item.due <= now) n += item.bytes.size();
  return n;
}

SerialDevice AddSerialDevice(const std::wstring& name) {
  auto state = std::make_shared<State>(name);
  Devices& d = TheDevices();
  std::lock_guard lock(d.mutex);
  d.serial[Upper(name)] = state;
  return SerialDevice(state);
}

namespace internal {
std::shared_ptr<handles::Object> OpenSerial(const std::wstring& name, std::shared_ptr<State> state, DWORD& error) {
  {
    std::lock_guard lock(state->mutex);
    state->calls.push_back("CreateFileW");
    if (state->open) {
      error = ERROR_SHARING_VIOLATION;
      return nullptr;
    }
    state->open = true;
    ++state->opens;
  }
  return std::make_shared<SerialPort>(name, std::make_unique<MemoryLine>(state), DriverDefaultDcb(),
                                      std::make_unique<CallRecord>(state));
}
}  // namespace internal

}  // namespace platform::test
