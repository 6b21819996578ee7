// Every test process keeps its updates' journal and history in a state folder
// of its own (XDG_STATE_HOME, which the duplink processes it starts inherit),
// so that no test reads another's cut update, and none writes into the home of
// whoever runs the suite. A test that sets XDG_STATE_HOME itself keeps its own.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

struct PrivateState {
  PrivateState() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "duplink-test-state-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    owner = ::getpid();
    ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
    ::unsetenv("STATE_DIRECTORY");
  }
  ~PrivateState() {
    std::error_code ec;
    // A forked child that ends with exit() leaves the folder to its parent.
    if (!dir.empty() && ::getpid() == owner) std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  pid_t owner = 0;
};

const PrivateState kPrivateState;

}  // namespace
