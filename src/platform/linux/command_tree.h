// The processes of the module-reset commands, found and ended as a whole.
//
// A command may start others, and some leave its process group (setsid) or
// outlive their parent. So that none outlives its time limit or the program:
// this process is a child subreaper (PR_SET_CHILD_SUBREAPER), so every orphan
// of a command is re-parented here instead of to init; every command carries
// a mark in its environment (inherited by what it starts); and an end walks
// /proc for this process's descendants that carry the mark or descend from
// the command, stops them all (SIGSTOP, so none can start another meanwhile),
// looks again until no new one appears, then kills them (SIGKILL) and reaps
// those that have become this process's children.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform::linuxdev {

// Makes this process the reaper of its descendants' orphans (once) and gives
// the mark a command's environment carries: "NAME=VALUE".
std::string CommandMark();

// Ends the command `leader` (its process group, all its descendants, and every
// process of this program's subtree that carries the mark); 0 for no leader:
// only the marked ones (the program's end). Does not reap `leader` itself: its
// waiter does.
void EndCommandTree(pid_t leader);

}  // namespace platform::linuxdev
