// The devices the station waits for: what a device path leads to now, the
// patterns of matched units, and an inotify watch on the folders where the
// device links are made.
//
// udev makes a device's by-path and by-id links when it appears and removes
// them when it goes, and removes the folder itself with its last link; so a
// watched folder that does not exist is waited for through the nearest folder
// above it that does, and the watch moves down as the folders appear. Every
// change in a watched folder makes the station look at all its devices again:
// the look is a few stat calls, and udev's own way of making a link (a
// temporary name renamed into place) is then seen whole.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include "fd.h"

namespace station {

// What a device path leads to: a plug-in is a change from absent, or from one
// device to another (a new link, or a link to another node).
struct DeviceState {
  bool present = false;
  ino_t link_inode = 0;  // the path's own inode (the link's, for a link)
  dev_t node = 0;        // the device node it leads to
  ino_t node_inode = 0;
  bool operator==(const DeviceState&) const = default;
};

DeviceState ProbeDevice(const std::string& path);

// The paths that match a glob pattern now, sorted.
std::vector<std::string> MatchDevices(const std::string& pattern);

class FolderWatch {
 public:
  FolderWatch();  // throws std::system_error
  // The folders whose changes matter; Rearm() puts the watches in place.
  void Want(const std::string& folder) { wanted_.insert(folder); }
  void Rearm();
  int fd() const { return fd_.get(); }
  // Reads the queued events; true when there were any.
  bool Drain();
  // The folders watched now (for the tests and the trace).
  std::vector<std::string> watched() const;

 private:
  UniqueFd fd_;
  std::set<std::string> wanted_;
  std::map<std::string, int> watches_;  // folder -> watch descriptor
};

}  // namespace station
