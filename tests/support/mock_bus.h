// A private system bus with mock services (tests/support/mock_bus.py) for the
// tests of the system-bus backends: started by the test, reached through
// DBUS_SYSTEM_BUS_ADDRESS, taken down with the fixture. The machine's own
// system bus is never touched.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "support/eventually.h"

extern char** environ;

namespace mock_bus {

// No bus at all: what a test that wants none, or has just taken its own down,
// points the system bus at.
inline void NoSystemBus() { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/duplink-no-bus", 1); }

class MockBus {
 public:
  // `services`: "mm", "mm-refuse", "mm-empty", "logind" (see mock_bus.py).
  explicit MockBus(std::vector<std::string> services) {
    std::string pattern = (std::filesystem::temp_directory_path() / "duplink-bus-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args{"/usr/bin/python3", DUPLINK_TEST_SUPPORT_DIR "/mock_bus.py", dir_.string()};
    args.insert(args.end(), services.begin(), services.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, in[0], 0);
    posix_spawn_file_actions_adddup2(&files, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[512] = {};
    if (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
      std::string text(line);
      if (text.rfind("ready ", 0) == 0) address_ = text.substr(6, text.find_last_not_of("\r\n") - 5);
    }
    if (f != nullptr) std::fclose(f);
    if (address_.empty()) throw std::runtime_error("the mock bus did not start");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~MockBus() {
    NoSystemBus();  // so that no later test reaches the machine's own
    ::close(stdin_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  MockBus(const MockBus&) = delete;
  MockBus& operator=(const MockBus&) = delete;
  const std::string& address() const { return address_; }

  using Inhibitor = std::tuple<std::string, std::string, std::string, std::string>;  // what, who, why, mode
  // logind's inhibitors now (the "logind" service).
  std::vector<Inhibitor> Inhibitors() const {
    std::vector<Inhibitor> out;
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return out;
    sd_bus_set_address(bus, address_.c_str());
    sd_bus_set_bus_client(bus, 1);
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_start(bus) >= 0 &&
        sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "ListInhibitors", &error, &reply, "") >= 0) {
      sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
      const char *what, *who, *why, *mode;
      unsigned uid, pid;
      while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
        out.emplace_back(what, who, why, mode);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return out;
  }
  // Waits until logind lists no inhibitor (it notices a closed descriptor a
  // moment later); whether it got there within `limit`.
  bool WaitNoInhibitors(std::chrono::milliseconds limit) const {
    return test_support::Eventually([&] { return Inhibitors().empty(); }, limit, std::chrono::milliseconds(20));
  }
  const std::filesystem::path& dir() const { return dir_; }

  // The method calls a service has logged, without their time stamps
  // ("InhibitDevice "usb-q731" True"), only those whose name is in `methods`.
  std::vector<std::string> Calls(const std::string& service, const std::vector<std::string>& methods) const {
    std::vector<std::string> calls;
    std::ifstream in(dir_ / (service + ".log"));
    std::string line;
    while (std::getline(in, line)) {
      const auto space = line.find(' ');
      if (space == std::string::npos) continue;
      const std::string call = line.substr(space + 1);
      for (const auto& m : methods)
        if (call.rfind(m, 0) == 0) calls.push_back(call);
    }
    return calls;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string address_;
};

}  // namespace mock_bus
