// The handle table: a map from never-reused handle values to shared objects,
// behind one mutex. Values start high and step by 4 so that they can never be
// null, the invalid handle value, the predefined registry roots or the program's
// instance value.
//
// Each thread remembers its last few look-ups (a weak reference each), so that
// the calls a worker makes again and again on the same handles (a bridge pump
// reads one port and writes the other for every chunk) do not all take the
// table's one mutex, which both pumps would otherwise contend for. What a
// thread remembers counts only while no handle has been removed since: every
// Remove moves a counter on after the handle has left the table, and a look-up
// made after CloseHandle has returned sees the new count and asks the table.
#include "platform/core/handles.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace platform::handles {
namespace {

struct Table {
  std::mutex mutex;
  std::uintptr_t next = 0x01000000u;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> objects;
};

Table& TheTable() {
  static Table table;
  return table;
}

// Moved on by every Remove, after the handle has left the table.
std::atomic<std::uint64_t> Removals{0};

struct Remembered {
  std::uintptr_t value = 0;
  std::uint64_t removals = 0;  // Removals when the table was asked
  std::weak_ptr<Object> object;
};
// A few slots, chosen by the handle value (which steps by 4).
constexpr std::size_t kRemembered = 4;
thread_local Remembered ThreadRemembered[kRemembered];

Remembered& RememberedFor(std::uintptr_t value) { return ThreadRemembered[(value >> 2) % kRemembered]; }

}  // namespace

HANDLE Insert(std::shared_ptr<Object> object) {
  Table& t = TheTable();
  std::lock_guard lock(t.mutex);
  const std::uintptr_t value = t.next;
  t.next += 4;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> Lookup(HANDLE handle) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  Remembered& remembered = RememberedFor(value);
  // Read before the table is asked: a Remove that the table's answer misses
  // moves the counter on after it, and what is remembered then no longer counts.
  const std::uint64_t removals = Removals.load(std::memory_order_acquire);
  if (remembered.value == value && remembered.removals == removals) {
    if (auto object = remembered.object.lock()) return object;
  }
  std::shared_ptr<Object> object;
  {
    Table& t = TheTable();
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(value);
    if (it == t.objects.end()) return nullptr;
    object = it->second;
  }
  remembered = Remembered{value, removals, object};
  return object;
}

std::shared_ptr<Object> Remove(HANDLE handle) {
  Table& t = TheTable();
  std::shared_ptr<Object> object;
  {
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.objects.end()) return nullptr;
    object = std::move(it->second);
    t.objects.erase(it);
  }
  Removals.fetch_add(1, std::memory_order_release);
  return object;
}

std::shared_ptr<Object> FindIf(const std::function<bool(const Object&)>& match) {
  Table& t = TheTable();
  std::lock_guard lock(t.mutex);
  for (const auto& [value, object] : t.objects)
    if (match(*object)) return object;
  return nullptr;
}

std::size_t Count() {
  Table& t = TheTable();
  std::lock_guard lock(t.mutex);
  return t.objects.size();
}

}  // namespace platform::handles
