// The handle table: every kernel object the platform hands out (serial ports,
// "RIL1:", registry keys, libraries, threads) is a shared_ptr<Object> behind an
// opaque HANDLE value.
//
// Values are taken from a counter and never reused, so a stale handle is never
// mistaken for a newer object. A call that uses an object holds its own
// shared_ptr for the call's duration: CloseHandle in another thread only takes
// the handle out of the table and calls Closing() (which wakes the blocked
// calls); the object dies when its last user lets go.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/wintypes.h"

namespace platform::handles {

class Object {
 public:
  virtual ~Object() = default;
  // A short name for traces and checks ("serial", "ril", "key", "library", "thread").
  virtual const char* Kind() const { return "object"; }
  // Called once when the handle is closed, while other threads may still be
  // inside a call on the object: make them return soon. Default: nothing.
  virtual void Closing() {}
};

// Adds the object and returns its new handle (never null, never INVALID_HANDLE_VALUE).
HANDLE Insert(std::shared_ptr<Object> object);
// The object behind a live handle, or null.
std::shared_ptr<Object> Lookup(HANDLE handle);
template <typename T>
std::shared_ptr<T> Lookup(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(Lookup(handle));
}
// Takes the handle out of the table and returns its object (null when it was
// not live). Does not call Closing(): CloseHandle does.
std::shared_ptr<Object> Remove(HANDLE handle);
// The first live object for which `match` is true, or null (the table's lock
// is held while `match` runs: it must not call back into the table).
std::shared_ptr<Object> FindIf(const std::function<bool(const Object&)>& match);
// Number of live handles (tests use it to check that nothing is left open).
std::size_t Count();

}  // namespace platform::handles
