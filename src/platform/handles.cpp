// The handle table: a map from never-reused handle values to shared objects,
// behind one mutex. Values start high and step by 4 so that they can never be
// null, the invalid handle value, the predefined registry roots or the program's
// instance value.
#include "platform/handles.h"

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
  Table& t = TheTable();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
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
