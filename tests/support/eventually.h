// Waiting for what nothing signals: a thread count, a thread's system call, a
// file's content, another process's state. Eventually looks again every
// `every` until the condition holds and returns at once when it does; the
// limit only guards against a hang, it never checks a timing. What does send
// a signal is waited for on that signal instead: a renderer's appends
// (RecordingRenderer::WaitUntil), a child's output (StreamReader::WaitFor), a
// scripted device's writes and blocked calls (WaitWritten, WaitBlocked).
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

template <typename Done>
bool Eventually(Done&& done, std::chrono::steady_clock::duration limit = std::chrono::seconds(10),
                std::chrono::steady_clock::duration every = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace test_support
