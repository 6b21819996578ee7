// The processes of the module-reset commands, run under a guard and ended as
// a whole.
//
// A command may start others, and some leave its process group (setsid),
// drop its environment (env -i) or outlive their parent. So that none
// outlives its time limit or the program, however the program ends (SIGKILL
// and a power cut of the process included), each command runs under a guard:
// a process forked from this one that is a child subreaper
// (PR_SET_CHILD_SUBREAPER), so that every orphan of the command is re-parented
// to the guard and nothing of the command's tree can get out of it. The guard
// tells this process how the command itself ended, then stays while anything
// the command left behind lives, and kills the whole tree (SIGKILL, round
// after round, until it has no child left) when this process asks it to (a
// time limit, the program's end) or when this process is gone: it holds the
// read end of a pipe whose only write end this process holds, which every end
// of this process closes.
//
// The guard runs between fork and nothing: this process has other threads, so
// the guard uses system calls only (no allocation, no locks), on buffers on
// its stack.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace platform::linuxdev {

// The mark every command's environment carries ("NAME=VALUE"), by which a
// person (or a test) finds what the program started.
std::string CommandMark();

// How a command run under its guard ended.
struct CommandEnd {
  enum class How {
    Exited,      // `value`: its exit status
    Signalled,   // `value`: the signal that ended it
    NotStarted,  // `value`: the errno of the start (the program was not found ...)
    TimedOut,    // the limit passed first: the command and its tree were killed
    Lost,        // its guard could not be had or ended without telling
  };
  How how = How::Lost;
  int value = 0;
};

// Runs `args` (args[0] the program, looked up in PATH; never empty) with
// standard input and output on /dev/null, standard error this process's, an
// empty signal mask and the mark in its environment, and waits up to `limit`
// for its end. What it leaves behind lives on under its guard until
// EndCommandTrees.
CommandEnd RunGuardedCommand(const std::vector<std::string>& args, std::chrono::milliseconds limit);

// Ends every command tree (running commands, and what ended ones left) and
// waits, bounded, for their guards: the program's end.
void EndCommandTrees();

}  // namespace platform::linuxdev
