// The latest failure note (see failure_note.h), under a mutex: a note may come
// from any thread.
#include "platform/failure_note.h"

#include <mutex>

namespace platform {
namespace {

struct Note {
  std::mutex mutex;
  std::string cause;
};

Note& TheNote() {
  static Note note;
  return note;
}

}  // namespace

void NoteFailure(std::string cause) {
  Note& note = TheNote();
  std::lock_guard lock(note.mutex);
  note.cause = std::move(cause);
}

std::string LatestFailure() {
  Note& note = TheNote();
  std::lock_guard lock(note.mutex);
  return note.cause;
}

}  // namespace platform
