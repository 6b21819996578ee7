// What a program the platform starts (systemctl, a module reset command) must
// not inherit from this process: the blocked SIGINT and SIGTERM (taken through
// a signalfd here) and the ignored SIGPIPE, SIGTTIN and SIGTTOU (ignored here
// so that a write to a closed socket or a read from a background terminal
// fails instead of ending or stopping the program). An ignored signal stays
// ignored across exec, so the child gets each of them back at its default.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace platform::linuxdev {

class ChildSpawn {
 public:
  explicit ChildSpawn(bool ownProcessGroup = false) {
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&files);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int s : {SIGPIPE, SIGTTIN, SIGTTOU}) sigaddset(&defaults, s);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownProcessGroup) {
      ::posix_spawnattr_setpgroup(&attr, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    ::posix_spawnattr_setflags(&attr, flags);
  }
  ~ChildSpawn() {
    ::posix_spawn_file_actions_destroy(&files);
    ::posix_spawnattr_destroy(&attr);
  }
  ChildSpawn(const ChildSpawn&) = delete;
  ChildSpawn& operator=(const ChildSpawn&) = delete;

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t files;
};

}  // namespace platform::linuxdev
