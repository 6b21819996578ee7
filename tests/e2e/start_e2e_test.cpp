// duplink started the ways its users start it: the window with the documented
// options and the desktop entry's command line, the console as a background
// job of a terminal, many copies at once, `--command` beside held connections
// and against a copy that does not answer, files that are not settings files,
// and start-up failures that say why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include "support/shell_process.h"

namespace shell_e2e {
namespace {

using ::testing::HasSubstr;

const std::string kBanner =
    "Norvale Q731 Firmware Utility\n<< Firmware Version: V.4.3.0 >>\nPlease plug in AC first!!\n";

class Start : public ::testing::Test {
 protected:
  void SetUp() override {
    // No AC: nothing starts by itself.
    settings_ = tmp_ / "platform.toml";
    WriteWholeFile(settings_, "[power]\nsupply_dir = \"" + tmp_ / "no-supplies" + "\"\n");
  }
  std::map<std::string, std::string> Env() const {
    return {{"XDG_RUNTIME_DIR", runtime_.path()}, {"QT_QPA_PLATFORM", "offscreen"}};
  }
  std::unique_ptr<Child> Console(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {DUPLINK_PATH, "--platform", settings_, "--display", "console", "--yes"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(argv, Env());
  }
  // `duplink --command NAME`: its status and standard error.
  std::pair<int, std::string> Command(const std::string& name) {
    Child sender({DUPLINK_PATH, "--command", name}, Env());
    const int status = sender.Wait(30s).value_or(-1000);
    sender.err().WaitEnded(5s);
    return {status, sender.err().Text()};
  }
  // Sends IDM_EXIT until the copy takes it (it may still be starting).
  int ExitRunningCopy() {
    const auto until = Clock::now() + 30s;
    int status = -1;
    while (Clock::now() < until && (status = Command("IDM_EXIT").first) != 0) std::this_thread::sleep_for(100ms);
    return status;
  }
  std::string Socket() const { return runtime_.path() + "/duplink/q731%20fw%20utility.sock"; }

  TempDir tmp_;
  TempDir runtime_;
  std::string settings_;
};

// ---- the window ----------------------------------------------------------

std::vector<std::string> DesktopExec() {
  const std::filesystem::path entry = std::filesystem::path(__FILE__).parent_path() / "../../dist/duplink.desktop";
  std::istringstream in(ReadWholeFile(entry.string()));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Exec=", 0) != 0) continue;
    std::istringstream words(line.substr(5));
    std::vector<std::string> argv;
    for (std::string w; words >> w;) argv.push_back(w);
    return argv;
  }
  return {};
}

// Whether a command line asks for the window (`--display qt`), which a build
// without Qt (-DDUPLINK_WITH_QT=OFF) refuses (exit_status_test's table).
bool AsksForTheWindow(const std::vector<std::string>& argv) {
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (argv[i] == "--display=qt") return true;
    if (argv[i] == "--display" && i + 1 < argv.size() && argv[i + 1] == "qt") return true;
  }
  return false;
}

struct WindowCase {
  std::string name;
  std::vector<std::string> options;  // after the program
  bool settingsByEnvironment;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class WindowStart : public Start, public ::testing::WithParamInterface<WindowCase> {};

// Qt reads -platform and -display (one dash or two) from its argv: given the
// program's, these forms aborted with status 134.
TEST_P(WindowStart, RunsAndEndsWithZeroByCommand) {
  std::vector<std::string> argv = {DUPLINK_PATH};
  for (std::string o : GetParam().options) {
    if (const auto at = o.find("FILE"); at != std::string::npos) o.replace(at, 4, settings_);
    argv.push_back(o);
  }
  if (!DUPLINK_HAS_QT && AsksForTheWindow(argv)) GTEST_SKIP() << "this build has no Qt";
  auto env = Env();
  if (GetParam().settingsByEnvironment) env["DUPLINK_PLATFORM"] = settings_;
  Child window(argv, env);
  EXPECT_EQ(ExitRunningCopy(), 0) << window.err().Text();
  EXPECT_EQ(window.Wait(30s), 0) << window.err().Text();
  EXPECT_EQ(window.err().Text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Window, WindowStart,
    ::testing::Values(WindowCase{"PlatformAndDisplay", {"--platform", "FILE", "--display", "qt"}, false},
                      WindowCase{"WithEquals", {"--platform=FILE", "--display=qt"}, false},
                      WindowCase{"PlatformAlone", {"--platform", "FILE"}, false}),
    [](const auto& test) { return test.param.name; });

TEST_F(Start, DesktopEntryExecLineRunsTheWindow) {
  std::vector<std::string> argv = DesktopExec();
  ASSERT_FALSE(argv.empty()) << "no Exec line in dist/duplink.desktop";
  ASSERT_EQ(argv[0], "duplink");
  argv[0] = DUPLINK_PATH;
  if (!DUPLINK_HAS_QT && AsksForTheWindow(argv)) GTEST_SKIP() << "this build has no Qt";
  auto env = Env();
  env["DUPLINK_PLATFORM"] = settings_;
  Child window(argv, env);
  EXPECT_EQ(ExitRunningCopy(), 0) << window.err().Text();
  EXPECT_EQ(window.Wait(30s), 0) << window.err().Text();
}

// ---- the console in the background of a terminal ---------------------------

// A terminal session whose foreground is its leader; duplink runs in a process
// group of its own, as a shell's `duplink ... &` does, with the terminal as its
// standard streams.
class BackgroundJob {
 public:
  BackgroundJob(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    master_ = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master_.get() < 0 || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0)
      throw std::runtime_error("no pty");
    const std::string slave = ::ptsname(master_.get());
    ExecArguments exec(argv, env);
    auto [jobRead, jobWrite] = MakePipe();
    // Only async-signal-safe calls between fork and exec.
    leader_ = ::fork();
    if (leader_ == 0) {
      ::setsid();
      const int tty = ::open(slave.c_str(), O_RDWR);
      if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(120);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const pid_t job = ::fork();
      if (job == 0) {
        ::setpgid(0, 0);  // not the terminal's foreground group
        ::dup2(tty, 0);
        ::dup2(tty, 1);
        ::dup2(tty, 2);
        ::execve(exec.args[0], exec.args.data(), exec.envp.data());
        ::_exit(121);
      }
      ::setpgid(job, job);
      [[maybe_unused]] ssize_t n = ::write(jobWrite.get(), &job, sizeof job);
      int status = 0;
      // WUNTRACED: a job stopped by the terminal is reported as 200.
      while (::waitpid(job, &status, WUNTRACED) < 0) {
      }
      ::_exit(WIFSTOPPED(status) ? 200 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    jobWrite.Reset();
    if (::read(jobRead.get(), &job_, sizeof job_) != static_cast<ssize_t>(sizeof job_)) job_ = -1;
    output_ = std::make_unique<StreamReader>(Fd(::dup(master_.get())));
  }
  ~BackgroundJob() {
    if (!status_) {
      if (job_ > 0) ::kill(job_, SIGKILL);
      ::kill(leader_, SIGKILL);
      Wait(10s);
    }
    master_.Reset();
  }
  const StreamReader& output() const { return *output_; }
  std::optional<int> Wait(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (!status_ && Clock::now() < until) {
      int status = 0;
      if (::waitpid(leader_, &status, WNOHANG) == leader_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return status_;
  }

 private:
  Fd master_;
  pid_t leader_ = -1;
  pid_t job_ = -1;
  std::unique_ptr<StreamReader> output_;
  std::optional<int> status_;
};

TEST_F(Start, ConsoleInTheBackgroundAnswersItsBoxAndGoesOn) {
  // No --yes: the About box waits for a line on standard input, which a
  // background job cannot read without being stopped.
  BackgroundJob job({DUPLINK_PATH, "--platform", settings_, "--display", "console"}, Env());
  ASSERT_TRUE(job.output().WaitForText("Please plug in AC first!!", 30s)) << job.output().Text();
  EXPECT_EQ(Command("IDM_ABOUT").first, 0);
  EXPECT_TRUE(job.output().WaitForText("answered as at the end of input", 30s)) << job.output().Text();
  EXPECT_THAT(job.output().Text(), HasSubstr("About"));
  // Still running, not stopped: the exit command is carried out.
  EXPECT_EQ(ExitRunningCopy(), 0);
  EXPECT_EQ(job.Wait(30s), 0) << job.output().Text();
}

// ---- copies at once ---------------------------------------------------------

struct CopiesCase {
  std::string name;
  int copies;
  int rounds;
};
void PrintTo(const CopiesCase& c, std::ostream* os) { *os << c.name; }

class CopiesAtOnce : public Start, public ::testing::WithParamInterface<CopiesCase> {};

// Two copies at the same moment lost the race for the socket's name half the
// time and both ran; twenty at once must leave exactly one, too.
TEST_P(CopiesAtOnce, ExactlyOneRunsTheOthersEndWith255) {
  const int copiesPerRound = GetParam().copies;
  for (int round = 0; round < GetParam().rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each copy waits behind a shell's `read` until all are there, then all
    // are let go at once, as closely together as a shell's `duplink & duplink &`.
    std::vector<std::unique_ptr<Child>> copies;
    for (int i = 0; i < copiesPerRound; ++i)
      copies.push_back(std::make_unique<Child>(
          std::vector<std::string>{"/bin/sh", "-c", "read go; exec \"$0\" --platform \"$1\" --display console --yes",
                                   DUPLINK_PATH, settings_},
          Env()));
    for (auto& c : copies) c->WriteStdin("go\n");
    // Every copy but one ends; the one that runs does not.
    std::vector<std::optional<int>> ended(copies.size());
    const auto until = Clock::now() + 60s;
    int count = 0;
    while (count < copiesPerRound - 1 && Clock::now() < until) {
      for (std::size_t i = 0; i < copies.size(); ++i)
        if (!ended[i] && (ended[i] = copies[i]->Wait(10ms))) ++count;
    }
    // That the last one does not end is shown by giving it a while to.
    std::this_thread::sleep_for(500ms);
    int running = 0;
    for (std::size_t i = 0; i < copies.size(); ++i) {
      if (!ended[i]) ended[i] = copies[i]->Wait(0s);
      if (!ended[i]) {
        ++running;
      } else {
        EXPECT_EQ(*ended[i], 255) << copies[i]->err().Text();
      }
    }
    EXPECT_EQ(running, 1);
    EXPECT_EQ(ExitRunningCopy(), 0);
    for (auto& c : copies) EXPECT_TRUE(c->Wait(30s).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Instance, CopiesAtOnce,
                         ::testing::Values(CopiesCase{"TwoAtOnceTenTimes", 2, 10}, CopiesCase{"TwentyAtOnce", 20, 1}),
                         [](const auto& test) { return test.param.name; });

// ---- the command channel ------------------------------------------------------

// A connection to the channel that never says a word. The banner is on the
// pane before the channel listens (a real --command waits for the copy that
// holds the claim); a test that connects by hand waits the same way.
Fd SilentConnection(const std::string& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (true) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if ((errno != ENOENT && errno != ECONNREFUSED) || std::chrono::steady_clock::now() > end) return Fd();
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(Start, SilentConnectionsNeverStopARealCommand) {
  auto copy = Console();
  ASSERT_TRUE(copy->out().WaitForText(kBanner, 30s)) << copy->err().Text();
  std::vector<Fd> silent;
  for (int i = 0; i < 50; ++i) silent.push_back(SilentConnection(Socket()));
  for (const Fd& fd : silent) ASSERT_GE(fd.get(), 0);
  // 20 commands side by side, while the silent ones are held. IDM_LOG_BOTH is
  // the log mode the copy already has: nothing changes, but it is delivered.
  std::vector<std::unique_ptr<Child>> senders;
  for (int i = 0; i < 20; ++i)
    senders.push_back(
        std::make_unique<Child>(std::vector<std::string>{DUPLINK_PATH, "--command", "IDM_LOG_BOTH"}, Env()));
  for (auto& s : senders) EXPECT_EQ(s->Wait(30s), 0) << s->err().Text();
  EXPECT_EQ(Command("IDM_EXIT").first, 0);
  EXPECT_EQ(copy->Wait(30s), 0);
  EXPECT_EQ(copy->out().Text(), kBanner);
}

// A connected socket that sends `command` (the channel's frame: a 4-byte
// little-endian length, then the text) and has not read its answer yet.
Fd SentRequest(const std::string& socket, const std::string& text) {
  Fd fd = SilentConnection(socket);
  if (fd.get() < 0) return fd;
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>((text.size() >> (8 * i)) & 0xFF);
  frame += text;
  if (::send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return Fd();
  return fd;
}

// How many of `fds` got a whole answer (4-byte length and text) before the
// server closed them, within a hang guard.
int Answered(std::vector<Fd>& fds) {
  std::vector<std::string> got(fds.size());
  std::vector<bool> open(fds.size(), true);
  const auto until = std::chrono::steady_clock::now() + 60s;
  int left = static_cast<int>(fds.size());
  while (left > 0 && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> polls;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (open[i]) {
        polls.push_back({fds[i].get(), POLLIN, 0});
        which.push_back(i);
      }
    if (::poll(polls.data(), polls.size(), 1000) <= 0) continue;
    for (std::size_t k = 0; k < polls.size(); ++k) {
      if (polls[k].revents == 0) continue;
      const std::size_t i = which[k];
      char buffer[64];
      const ssize_t n = ::recv(fds[i].get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        got[i].append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      open[i] = false;
      --left;
    }
  }
  int answered = 0;
  for (const std::string& g : got)
    if (g.size() > 4) ++answered;
  return answered;
}

// A thousand commands at once: each is answered, none closed unanswered;
// those beyond the server's places wait their turn.
TEST_F(Start, AThousandCommandsAtOnceAreEachAnswered) {
  auto copy = Console();
  ASSERT_TRUE(copy->out().WaitForText(kBanner, 30s)) << copy->err().Text();
  std::vector<Fd> requests;
  for (int i = 0; i < 1000; ++i) {
    // IDM_LOG_BOTH (153) is the log mode the copy already has: delivered, nothing changes.
    requests.push_back(SentRequest(Socket(), "command 153"));
    ASSERT_GE(requests.back().get(), 0) << "request " << i;
  }
  EXPECT_EQ(Answered(requests), 1000);
  EXPECT_EQ(Command("IDM_EXIT").first, 0);
  EXPECT_EQ(copy->Wait(30s), 0);
}

// The processor time of `pid` so far, in clock ticks (utime + stime).
long CpuTicks(pid_t pid) {
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stol(field);
  return ticks;
}

// Out of descriptors, the server cannot take the connections that wait: it
// pauses instead of waking for them again and again, and a real command is
// answered once the crowd has gone.
TEST_F(Start, OutOfDescriptorsTheChannelWaitsWithoutSpinning) {
  std::vector<std::string> argv = {"/usr/bin/prlimit", "--nofile=40", "--",      DUPLINK_PATH, "--platform",
                                   settings_,          "--display",   "console", "--yes"};
  Child copy(argv, Env());
  ASSERT_TRUE(copy.out().WaitForText(kBanner, 30s)) << copy.err().Text();
  std::vector<Fd> crowd;
  for (int i = 0; i < 300; ++i) {
    crowd.push_back(SilentConnection(Socket()));
    ASSERT_GE(crowd.back().get(), 0);
  }
  // Two seconds of a spinning thread cost about 200 ticks; a paused one none.
  const long before = CpuTicks(copy.pid());
  std::this_thread::sleep_for(2s);
  EXPECT_LT(CpuTicks(copy.pid()) - before, 40) << "the channel's thread spins";
  crowd.clear();
  EXPECT_EQ(Command("IDM_LOG_BOTH").first, 0);
  EXPECT_EQ(Command("IDM_EXIT").first, 0);
  EXPECT_EQ(copy.Wait(30s), 0);
}

struct CommandCase {
  std::string name;
  std::function<void(const std::string& socket, std::vector<Fd>& held)> arrange;
  int status;
  std::string message;
};
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CommandStatus : public Start, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandStatus, TellsNoCopyFromACopyThatDoesNotAnswer) {
  std::filesystem::create_directories(runtime_.path() + "/duplink");
  ::chmod((runtime_.path() + "/duplink").c_str(), 0700);
  std::vector<Fd> held;
  GetParam().arrange(Socket(), held);
  const auto [status, err] = Command("IDM_EXIT");
  EXPECT_EQ(status, GetParam().status);
  std::string expected = GetParam().message;
  for (std::size_t at; (at = expected.find("RUNTIME")) != std::string::npos;) expected.replace(at, 7, runtime_.path());
  EXPECT_EQ(err, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Channel, CommandStatus,
    ::testing::Values(
        CommandCase{"NoCopy", [](const std::string&, std::vector<Fd>&) {}, 3,
                    "duplink: no running copy of instance \"default\" answered (--instance, or [instance] name of "
                    "the settings, names another)\n"},
        // Takes connections (its backlog does) but never answers.
        CommandCase{"ListensButNeverAnswers",
                    [](const std::string& socket, std::vector<Fd>& held) {
                      Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                      sockaddr_un addr{};
                      addr.sun_family = AF_UNIX;
                      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
                      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
                      ::listen(fd.get(), 16);
                      held.push_back(std::move(fd));
                    },
                    4, "duplink: the running copy of instance \"default\" did not answer in time\n"},
        // A file in the socket's place: said at once, without waiting.
        CommandCase{"ARegularFileInTheSocketsPlace",
                    [](const std::string& socket, std::vector<Fd>&) { WriteWholeFile(socket, "x"); }, 3,
                    "duplink: RUNTIME/duplink/q731%20fw%20utility.sock: a regular file in the socket's "
                    "place, not a socket\nduplink: no running copy of instance \"default\" answered (--instance, "
                    "or [instance] name of the settings, names another)\n"},
        // A copy holds the single-instance lock but never makes its socket.
        CommandCase{"StartsButNeverListens",
                    [](const std::string& socket, std::vector<Fd>& held) {
                      const std::string lock = socket.substr(0, socket.size() - 5) + ".lock";
                      Fd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
                      ::flock(fd.get(), LOCK_EX);
                      held.push_back(std::move(fd));
                    },
                    4, "duplink: the running copy of instance \"default\" did not answer in time\n"}),
    [](const auto& test) { return test.param.name; });

// A file in the socket's place: every copy starts at once (none waits for a
// copy that could never listen there) and says so in its trace.
TEST_F(Start, AFileInTheSocketsPlaceMakesNoCopyWait) {
  std::filesystem::create_directories(runtime_.path() + "/duplink");
  ::chmod((runtime_.path() + "/duplink").c_str(), 0700);
  WriteWholeFile(Socket(), "not a socket");
  std::vector<std::unique_ptr<Child>> copies;
  for (int i = 0; i < 2; ++i) {
    const std::string trace = tmp_ / ("trace" + std::to_string(i));
    copies.push_back(Console({"--trace", trace}));
    const auto started = Clock::now();
    ASSERT_TRUE(copies.back()->out().WaitForText(kBanner, 30s)) << copies.back()->err().Text();
    // A hang guard: a copy that waited for the lock's holder would take 10 s.
    EXPECT_LT(Clock::now() - started, 8s);
    EXPECT_THAT(ReadWholeFile(trace), HasSubstr("a regular file in the socket's place, not a socket"));
  }
  for (auto& copy : copies) {
    copy->Signal(SIGTERM);
    EXPECT_EQ(copy->Wait(30s), 0);
  }
}

// Without a runtime directory the channel lives in a directory of an
// unguessable name, recorded in the user's own cache directory: a directory
// another user made first under the old fixed name changes nothing, and the
// copies still find each other.
TEST_F(Start, WithoutARuntimeDirectoryAnotherUserCannotTakeTheChannel) {
  const std::string home = tmp_ / "home", tmp = tmp_ / "tmp";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(tmp);
  const std::string squatted = tmp + "/duplink-" + std::to_string(::geteuid());
  std::filesystem::create_directories(squatted);
  // Another user's (as root it can be given away; otherwise open to all, which
  // a channel directory must never be).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
  }
  ::chmod(squatted.c_str(), 0777);
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", ""},
                                                  {"XDG_CACHE_HOME", ""},
                                                  {"HOME", home},
                                                  {"TMPDIR", tmp},
                                                  {"QT_QPA_PLATFORM", "offscreen"}};
  Child first({DUPLINK_PATH, "--platform", settings_, "--display", "console", "--yes"}, env);
  ASSERT_TRUE(first.out().WaitForText(kBanner, 30s)) << first.err().Text();
  // The second copy finds the first and ends; a command reaches it.
  Child second({DUPLINK_PATH, "--platform", settings_, "--display", "console", "--yes"}, env);
  EXPECT_EQ(second.Wait(30s), 255) << second.err().Text();

  const std::string recorded = ReadWholeFile(home + "/.cache/duplink/channel-dir");
  ASSERT_FALSE(recorded.empty());
  const std::string dir = recorded.substr(0, recorded.find('\n'));
  EXPECT_EQ(dir.rfind(squatted + "-", 0), 0u) << dir;
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  Child exit({DUPLINK_PATH, "--command", "IDM_EXIT"}, env);
  EXPECT_EQ(exit.Wait(30s), 0) << exit.err().Text();
  EXPECT_EQ(first.Wait(30s), 0);
}

// ---- files and start-up failures ------------------------------------------------

struct FailureCase {
  std::string name;
  // Makes the settings file (and what it names) in the directory; returns the
  // extra command-line options.
  std::function<std::vector<std::string>(const std::string& dir, const std::string& settings)> arrange;
  int status;
  std::string message;  // standard error, with DIR for the directory
  // The row needs a user whom file permissions bind: run as root, the copy
  // runs as nobody (its directory opened to it).
  bool permissionsBind = false;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StartFailure : public Start, public ::testing::WithParamInterface<FailureCase> {};

// Each ends at once with one line that says why (nothing blocks, nothing runs
// on defaults), and the pane shows nothing.
TEST_P(StartFailure, EndsWithOneLineThatSaysWhy) {
  const std::vector<std::string> extra = GetParam().arrange(tmp_.path(), settings_);
  std::vector<std::string> argv = {DUPLINK_PATH, "--display", "console", "--yes"};
  std::map<std::string, std::string> env = Env();
  if (GetParam().permissionsBind && ::geteuid() == 0) {
    std::filesystem::permissions(tmp_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    // A runtime directory of its own, so that the copy leaves nothing in /tmp.
    std::filesystem::create_directory(tmp_ / "runtime");
    ASSERT_EQ(::chown((tmp_ / "runtime").c_str(), 65534, 65534), 0);
    env["XDG_RUNTIME_DIR"] = tmp_ / "runtime";
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  const auto started = Clock::now();
  Child duplink(argv, env);
  EXPECT_EQ(duplink.Wait(30s), GetParam().status);
  // A refused file is refused at once, never read to its end (a hang guard,
  // generous for loaded machines and sanitizer builds).
  EXPECT_LT(Clock::now() - started, 10s);
  duplink.err().WaitEnded(5s);
  std::string expected = GetParam().message;
  for (std::size_t at; (at = expected.find("DIR")) != std::string::npos;) expected.replace(at, 3, tmp_.path());
  EXPECT_EQ(duplink.err().Text(), expected);
  EXPECT_EQ(duplink.out().Text(), "");
}

// --images DIR/images, a copy of the built-in set in which `file` (if any) is
// then made something else by `spoil`; no settings file, so that only the
// images can be refused.
std::vector<std::string> ImagesWith(const std::string& dir, const std::string& file,
                                    const std::function<void(const std::string&)>& spoil = {}) {
  const std::string images = dir + "/images";
  std::filesystem::create_directory(images);
  for (const char* name : {"boot1.bin", "boot2.bin", "file_size.bin", "firmware.bin"})
    std::filesystem::copy_file(std::string(DUPLINK_IMAGE_DIR) + "/" + name, images + "/" + name);
  if (!file.empty()) {
    const std::string spoilt = images + "/" + file;
    std::filesystem::remove(spoilt);
    spoil(spoilt);
  }
  return {"--images", images};
}

std::vector<std::string> WithSettings(const std::string& settings, const std::string& text) {
  WriteWholeFile(settings, text);
  return {"--platform", settings};
}

INSTANTIATE_TEST_SUITE_P(
    Files, StartFailure,
    ::testing::Values(
        FailureCase{"SettingsFifo",
                    [](const std::string& dir, const std::string&) {
                      ::mkfifo((dir + "/fifo.toml").c_str(), 0600);
                      return std::vector<std::string>{"--platform", dir + "/fifo.toml"};
                    },
                    2, "duplink: DIR/fifo.toml: not a regular file (a FIFO, socket or device)\n"},
        FailureCase{"SettingsDirectory",
                    [](const std::string& dir, const std::string&) {
                      return std::vector<std::string>{"--platform", dir};
                    },
                    2, "duplink: DIR: is a directory, not a settings file\n"},
        FailureCase{"SettingsDevice",
                    [](const std::string&, const std::string&) {
                      return std::vector<std::string>{"--platform", "/dev/zero"};
                    },
                    2, "duplink: /dev/zero: not a regular file (a FIFO, socket or device)\n"},
        FailureCase{"NulInADevicePath",
                    [](const std::string&, const std::string& settings) {
                      return WithSettings(settings, "[devices]\n\"COM1:\" = \"/dev/ttyS0\\u0000x\"\n");
                    },
                    2, "duplink: DIR/platform.toml:2: devices.\"COM1:\": holds a NUL character\n"},
        // 32,000 dotted components in 64 KB would overflow the parser's stack.
        FailureCase{"SettingsNestedTooDeep",
                    [](const std::string&, const std::string& settings) {
                      std::string key = "a";
                      for (int i = 1; i < 32000; ++i) key += ".a";
                      return WithSettings(settings, "[power]\n" + key + " = 1\n");
                    },
                    2, "duplink: DIR/platform.toml:2: syntax: keys, tables and arrays nest deeper than 64 levels\n"},
        FailureCase{"TraceFifo",
                    [](const std::string& dir, const std::string& settings) {
                      ::mkfifo((dir + "/trace").c_str(), 0600);
                      auto extra = WithSettings(settings, "[trace]\nfile = \"" + dir + "/trace\"\n");
                      return extra;
                    },
                    2, "duplink: DIR/trace: the trace file is not a regular file (\"-\" is standard error)\n"},
        FailureCase{"ImagesEmpty",
                    [](const std::string&, const std::string&) {
                      return std::vector<std::string>{"--images", ""};
                    },
                    2,
                    "--images: the directory is empty; leave the option out for the built-in images\nRun with --help "
                    "for more information.\n"},
        FailureCase{"PlatformEmpty",
                    [](const std::string&, const std::string&) {
                      return std::vector<std::string>{"--platform", ""};
                    },
                    2, "--platform: the settings file's name is empty\nRun with --help for more information.\n"},
        FailureCase{"ImageDirectory",
                    [](const std::string& dir, const std::string&) {
                      return ImagesWith(dir, "file_size.bin",
                                        [](const std::string& f) { std::filesystem::create_directory(f); });
                    },
                    2, "duplink: DIR/images/file_size.bin: is a directory, not an image file\n"},
        FailureCase{"ImageFifo",
                    [](const std::string& dir, const std::string&) {
                      return ImagesWith(dir, "boot2.bin", [](const std::string& f) { ::mkfifo(f.c_str(), 0600); });
                    },
                    2, "duplink: DIR/images/boot2.bin: not a regular file (a FIFO, socket or device)\n"},
        FailureCase{"ImageLinkedToDevZero",
                    [](const std::string& dir, const std::string&) {
                      return ImagesWith(dir, "firmware.bin",
                                        [](const std::string& f) { std::filesystem::create_symlink("/dev/zero", f); });
                    },
                    2, "duplink: DIR/images/firmware.bin: not a regular file (a FIFO, socket or device)\n"},
        FailureCase{"ImageSparseGigabyte",
                    [](const std::string& dir, const std::string&) {
                      return ImagesWith(dir, "firmware.bin", [](const std::string& f) {
                        WriteWholeFile(f, "");
                        std::filesystem::resize_file(f, 1ull << 30);
                      });
                    },
                    2, "duplink: DIR/images/firmware.bin: 1073741824 bytes, the image must be 2528240 bytes\n"},
        FailureCase{"ImageSymlinkLoop",
                    [](const std::string& dir, const std::string&) {
                      return ImagesWith(dir, "boot1.bin", [](const std::string& f) {
                        std::filesystem::create_symlink(f + ".other", f);
                        std::filesystem::create_symlink(f, f + ".other");
                      });
                    },
                    2,
                    "duplink: DIR/images/boot1.bin: cannot read the image file: Too many levels of symbolic links "
                    "(ELOOP)\n"},
        FailureCase{"ImageInAnUnreadableFolder",
                    [](const std::string& dir, const std::string&) {
                      auto extra = ImagesWith(dir, "");
                      std::filesystem::permissions(dir + "/images", std::filesystem::perms::none);
                      return extra;
                    },
                    2, "duplink: DIR/images/boot1.bin: cannot read the image file: Permission denied (EACCES)\n", true},
        FailureCase{"GpioDeviceMissing",
                    [](const std::string& dir, const std::string& settings) {
                      return WithSettings(settings, "[gpio]\ndevice = \"" + dir + "/mem\"\nbase = 0xB4E00000\n");
                    },
                    16, "duplink: cannot map the GPIO registers: DIR/mem at 0xB4E00000: No such file or directory\n"},
        FailureCase{
            "GpioBaseNotPageAligned",
            [](const std::string&,
               const std::string&
                   settings) { return WithSettings(settings, "[gpio]\ndevice = \"/dev/zero\"\nbase = 0x40E00010\n"); },
            16,
            "duplink: cannot map the GPIO registers: /dev/zero at 0x40E00010: the base is not page-aligned "
            "(pages of 4096 bytes)\n"}),
    [](const auto& test) { return test.param.name; });

// A termination signal ends the program at whatever point of its start it comes.
TEST_F(Start, SignalAtOnceAfterTheStartEndsTheProgram) {
  for (int signo : {SIGINT, SIGTERM}) {
    auto duplink = Console();
    duplink->Signal(signo);
    const auto status = duplink->Wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(*status == 0 || *status == 128 + signo) << *status;
  }
}

}  // namespace
}  // namespace shell_e2e
