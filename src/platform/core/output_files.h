// The files a run writes at the user's word (--trace, --events): never one of
// the run's inputs, never each other, never a device, and never, through a
// symbolic link someone else put in a shared folder, a file of somebody else's.
//
// The names come from the command line or the settings, so a slip (the
// settings file given twice, an image folder's file) would otherwise destroy
// an input as the run starts; and in a folder that others can write (a
// sticky folder such as /tmp) a symbolic link of theirs would make a run as
// root truncate or append to any file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// What a run reads and writes, for the check of one of its outputs.
struct RunFiles {
  std::string settingsFile;                     // empty: the built-in default
  std::optional<std::filesystem::path> images;  // the image folder, if any
  std::vector<std::string> outputs;             // the run's other outputs ("-" for a standard stream)
};

// Why `output` may not be written by this run, in words for the user; empty
// when it may. "-" (a standard stream) always may.
std::string OutputFileProblem(const std::string& output, const RunFiles& files);

// Whether `name` lies in a folder others may create names in (sticky, or
// writable by all).
bool InSharedFolder(const std::string& name);

// open(2) of an output file: without blocking (a FIFO without a reader fails
// at once), without becoming the controlling terminal, and in a shared
// folder without following a symbolic link. Refuses (EPERM) to truncate a
// file of another user. The descriptor, or -1 with errno set.
int OpenOutputFile(const std::string& name, int flags, int mode = 0644);

}  // namespace platform
