// What the radio interface knows of its module (platform/radio_module.h): one
// record for the process, written by the open of "RIL1:", read by the update.
#include "platform/core/radio_module.h"

#include <mutex>

namespace platform {
namespace {

struct Record {
  std::mutex mutex;
  std::optional<RadioModuleIdentity> module;  // guarded by mutex
};

Record& TheRecord() {
  static Record record;
  return record;
}

}  // namespace

void NoteRadioModule(RadioModuleIdentity module) {
  Record& r = TheRecord();
  std::lock_guard lock(r.mutex);
  r.module = std::move(module);
}

void ForgetRadioModule() {
  Record& r = TheRecord();
  std::lock_guard lock(r.mutex);
  r.module.reset();
}

std::optional<RadioModuleIdentity> RadioModule() {
  Record& r = TheRecord();
  std::lock_guard lock(r.mutex);
  return r.module;
}

}  // namespace platform
