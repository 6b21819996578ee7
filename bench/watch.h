// Waiting for something to appear in a file another process writes: the
// console renderer's log pane text, q731-sim's "ready" line, its report.json.
//
// The wait blocks on inotify (the file's directory: the file may not exist yet,
// and the simulator replaces report.json by a rename) and re-reads the file only
// when something in that directory changed, until the condition holds or the
// deadline passes. Nothing polls on a timer.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace bench {

// Waits until `holds(content)` is true for the file's content; returns the
// content, or throws BenchFailure with `what` when the timeout passes. When
// `also` (e.g. a child's pidfd) becomes readable the condition is checked once
// more and `also` is no longer watched: `holds` must then decide (return true
// or throw), for instance because the process it waited on has ended.
std::string WaitForFile(const std::filesystem::path& file, const std::function<bool(const std::string&)>& holds,
                        std::chrono::milliseconds timeout, const std::string& what, int also = -1);

// Waits until the file contains `text`.
std::string WaitForText(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds timeout,
                        const std::string& what);

}  // namespace bench
