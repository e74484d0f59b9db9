#include "platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/tcp_port.h"
#include "testing/test_support.h"

namespace pellix::platform {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;

void write_script(const fs::path& p, const std::string& body) {
  {
    std::ofstream out(p, std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

Command sh(const std::string& script) { return Command{.program = "/bin/sh", .args = {"-c", script}}; }

// Blocks until the child has ended without reaping it, so try_wait sees an ended child without
// any sleep.
void await_exit_unreaped(const Child& child) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

bool is_alive(int pid) {
  // A zombie counts as ended.
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close_paren = status.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < status.size() && status[close_paren + 2] != 'Z';
}

class ProcessTest : public ::testing::Test {
 protected:
  test_support::TempDir dir_{"pellix-process"};
  const fs::path root_ = dir_.path();
};

TEST_F(ProcessTest, CapturesBothLargeStreamsWithoutDeadlock) {
  // The error stream is filled first: a reader that drains standard output to its end before
  // touching standard error would block forever here.
  auto output = run_captured(sh("yes err | head -c 1048576 >&2; yes out | head -c 1048576; exit 7"));
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->status, (ExitStatus{.code = 7, .signal = 0}));
  ASSERT_EQ(output->standard_output.size(), 1048576u);
  ASSERT_EQ(output->standard_error.size(), 1048576u);
  std::string expected_out;
  std::string expected_err;
  while (expected_out.size() < 1048576) {
    expected_out += "out\n";
    expected_err += "err\n";
  }
  EXPECT_TRUE(output->standard_output == expected_out);
  EXPECT_TRUE(output->standard_error == expected_err);
}

TEST_F(ProcessTest, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> args = {"plain", "with space", "\"quoted\"", "$HOME", "a;b|c", "", "-x", "汉字"};
  Command command{.program = "/usr/bin/printf", .args = {"[%s]\n"}};
  command.args.insert(command.args.end(), args.begin(), args.end());
  auto output = run_captured(std::move(command));
  ASSERT_TRUE(output) << output.error();
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(output->standard_output, expected);
}

TEST_F(ProcessTest, StandardInputIsEmpty) {
  auto output = run_captured(Command{.program = "/bin/cat"});
  ASSERT_TRUE(output) << output.error();
  EXPECT_TRUE(output->status.success());
  EXPECT_EQ(output->standard_output, "");
}

TEST_F(ProcessTest, FileAndItsDuplicateInterleaveBothStreams) {
  const fs::path log = root_ / "core.log";
  {
    std::ofstream old(log);
    old << std::string(4096, 'o');  // truncated by create
  }
  auto file = OutputFile::create(log);
  ASSERT_TRUE(file) << file.error();
  auto dup = file->duplicate();
  ASSERT_TRUE(dup) << dup.error();
  Command command = sh("echo 1; echo 2 >&2; echo 3; echo 4 >&2");
  command.standard_output = Stdio::file(std::move(*file));
  command.standard_error = Stdio::file(std::move(*dup));
  command.creation_flags = kCreateNoWindow;
  auto child = spawn(std::move(command));
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success());
  EXPECT_EQ(read_file(log), "1\n2\n3\n4\n");
}

TEST_F(ProcessTest, MixedRedirections) {
  struct Case {
    const char* name;
    bool out_to_file;
    bool err_to_file;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"output to file, error to null", true, false, "out\n"},
      {"output to null, error to file", false, true, "err\n"},
  };
  for (const auto& c : cases) {
    const fs::path log = root_ / "mixed.log";
    auto file = OutputFile::create(log);
    ASSERT_TRUE(file) << file.error();
    Command command = sh("echo out; echo err >&2");
    if (c.out_to_file) command.standard_output = Stdio::file(std::move(*file));
    if (c.err_to_file) command.standard_error = Stdio::file(std::move(*file));
    auto child = spawn(std::move(command));
    ASSERT_TRUE(child) << c.name << ": " << child.error();
    auto output = child->wait_with_output();
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->standard_output, "") << c.name;
    EXPECT_EQ(output->standard_error, "") << c.name;
    EXPECT_EQ(read_file(log), c.file) << c.name;
  }
  // One stream piped, the other to the null device.
  Command command = sh("echo out; echo err >&2");
  command.standard_error = Stdio::pipe();
  auto child = spawn(std::move(command));
  ASSERT_TRUE(child) << child.error();
  auto output = child->wait_with_output();
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->standard_output, "");
  EXPECT_EQ(output->standard_error, "err\n");
}

TEST_F(ProcessTest, ExitStatusConvention) {
  struct Case {
    const char* script;
    ExitStatus expected;
  };
  const std::vector<Case> cases = {
      {"exit 0", {0, 0}},
      {"exit 3", {3, 0}},
      {"exit 255", {255, 0}},
      {"kill -TERM $$", {128 + SIGTERM, SIGTERM}},
      {"kill -KILL $$", {128 + SIGKILL, SIGKILL}},
  };
  for (const auto& c : cases) {
    auto output = run_captured(sh(c.script));
    ASSERT_TRUE(output) << c.script << ": " << output.error();
    EXPECT_EQ(output->status, c.expected) << c.script;
  }
}

TEST_F(ProcessTest, TryWaitOnRunningExitedAndKilledChildren) {
  auto running = spawn(Command{.program = "/bin/sleep", .args = {"60"}});
  ASSERT_TRUE(running) << running.error();
  auto r = running->try_wait();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value());
  auto stopped = running->terminate_and_wait();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, (ExitStatus{.code = 137, .signal = SIGKILL}));
  r = running->try_wait();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, *stopped);
  EXPECT_TRUE(running->terminate()) << "an ended child counts as terminated";

  auto exited = spawn(sh("exit 5"));
  ASSERT_TRUE(exited) << exited.error();
  await_exit_unreaped(*exited);
  r = exited->try_wait();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, (ExitStatus{.code = 5, .signal = 0}));
  EXPECT_TRUE(exited->terminate());
  auto again = exited->wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, 5);

  auto killed = spawn(Command{.program = "/bin/sleep", .args = {"60"}});
  ASSERT_TRUE(killed) << killed.error();
  ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
  await_exit_unreaped(*killed);
  r = killed->try_wait();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, (ExitStatus{.code = 137, .signal = SIGKILL}));
}

TEST_F(ProcessTest, TryWaitFailsForAChildReapedElsewhere) {
  auto child = spawn(sh("exit 0"));
  ASSERT_TRUE(child) << child.error();
  int raw = 0;
  ASSERT_EQ(::waitpid(child->pid(), &raw, 0), child->pid());
  EXPECT_FALSE(child->try_wait());
  EXPECT_TRUE(child->terminate()) << "a lost child is never signalled";
  EXPECT_FALSE(child->wait());
}

TEST_F(ProcessTest, DroppingAHandleLeavesTheChildRunning) {
  int pid = -1;
  {
    Command command{.program = "/bin/sleep", .args = {"60"}};
    command.standard_output = Stdio::pipe();
    command.standard_error = Stdio::pipe();
    auto child = spawn(std::move(command));
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    Child moved = std::move(*child);  // a moved-from handle owns nothing
  }
  EXPECT_TRUE(is_alive(pid));
  ::kill(pid, SIGKILL);
}

TEST_F(ProcessTest, EnvironmentAdditionsAndOverrides) {
  ScopedEnv inherited("PELLIX_TEST_INHERITED");
  ScopedEnv overridden("PELLIX_TEST_OVERRIDDEN");
  inherited.set("from parent");
  overridden.set("old");
  Command command = sh(R"(printf '%s|%s|%s' "$PELLIX_TEST_INHERITED" "$PELLIX_TEST_OVERRIDDEN" "$PELLIX_TEST_ADDED")");
  command.env = {{"PELLIX_TEST_OVERRIDDEN", "new"}, {"PELLIX_TEST_ADDED", "a b=c"}};
  auto output = run_captured(std::move(command));
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->standard_output, "from parent|new|a b=c");
  // Exactly one definition of the overridden variable reaches the child.
  command = Command{.program = "/usr/bin/env", .env = {{"PELLIX_TEST_OVERRIDDEN", "new"}}};
  output = run_captured(std::move(command));
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->standard_output.find("PELLIX_TEST_OVERRIDDEN=old"), std::string::npos);
  EXPECT_NE(output->standard_output.find("PELLIX_TEST_OVERRIDDEN=new\n"), std::string::npos);
}

TEST_F(ProcessTest, WorkingDirectoryIsHonoured) {
  fs::create_directory(root_ / "work");
  Command command{.program = "/bin/pwd", .args = {"-P"}, .working_dir = root_ / "work"};
  auto output = run_captured(std::move(command));
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->standard_output, (root_ / "work").string() + "\n");
}

TEST_F(ProcessTest, RelativeProgramPathIsTakenAgainstOurDirectoryNotTheChilds) {
  fs::create_directory(root_ / "here");
  fs::create_directory(root_ / "there");
  write_script(root_ / "here" / "tool", "echo here");
  write_script(root_ / "there" / "tool", "echo there");
  const fs::path old = fs::current_path();
  fs::current_path(root_ / "here");
  auto output = run_captured(Command{.program = "./tool", .working_dir = root_ / "there"});
  fs::current_path(old);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->standard_output, "here\n");
}

TEST_F(ProcessTest, StartFailuresAreSystemTexts) {
  struct Case {
    const char* name;
    Command command;
  };
  std::vector<Case> cases;
  cases.push_back({"missing program", Command{.program = "pellix-no-such-program-anywhere"}});
  cases.push_back({"missing path", Command{.program = (root_ / "absent").string()}});
  cases.push_back({"missing working directory", Command{.program = "/bin/true", .working_dir = root_ / "absent"}});
  cases.push_back({"empty program", Command{.program = ""}});
  cases.push_back({"NUL in an argument", Command{.program = "/bin/true", .args = {std::string("a\0b", 3)}}});
  cases.push_back({"bad variable name", Command{.program = "/bin/true", .env = {{"A=B", "c"}}}});
  for (auto& c : cases) {
    auto child = spawn(std::move(c.command));
    ASSERT_FALSE(child) << c.name;
    EXPECT_FALSE(child.error().empty()) << c.name;
  }
  EXPECT_EQ(spawn(Command{.program = "pellix-no-such-program-anywhere"}).error(), "No such file or directory");
}

TEST_F(ProcessTest, ChildGetsOnlyItsStandardStreams) {
  // A descriptor opened without close-on-exec, as another library might.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 100), 100);
  ::close(fd);
  auto output = run_captured(Command{.program = "/bin/ls", .args = {"/proc/self/fd"}});
  ::close(100);
  ASSERT_TRUE(output) << output.error();
  // ls itself holds one descriptor for the folder it lists.
  EXPECT_EQ(output->standard_output, "0\n1\n2\n3\n");
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalHandling) {
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  auto output = run_captured(Command{.program = "/bin/cat", .args = {"/proc/self/status"}});
  ::sigaction(SIGPIPE, &old, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(output) << output.error();
  // (The C library itself leaves its two internal real-time signals ignored; only SIGPIPE matters.)
  const auto at = output->standard_output.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos);
  const unsigned long long ignored = std::stoull(output->standard_output.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored";
  EXPECT_NE(output->standard_output.find("SigBlk:\t0000000000000000\n"), std::string::npos) << output->standard_output;
}

// The pid a file names, once something has written it (a test's own bounded wait).
int await_pid_file(const fs::path& file) {
  for (int i = 0; i < 1000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string text = read_file(file);
  return text.empty() ? -1 : std::stoi(text);
}

// Whether a process has ended (gone, or a zombie), waiting a while for a kill to land.
bool ends(int pid) {
  for (int i = 0; i < 500 && is_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !is_alive(pid);
}

// The child outlives the pool thread that started it, and not the process.
TEST_F(ProcessTest, AChildDiesWithItsParentProcessNotWithTheThreadThatStartedIt) {
  const fs::path pid_file = root_ / "child.pid";
  auto host = spawn(Command{.program = PELLIX_PROCESS_HOST, .args = {pid_file.string(), "/bin/sleep", "600"}});
  ASSERT_TRUE(host) << host.error();
  const int child = await_pid_file(pid_file);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(is_alive(child)) << "the starting thread has ended, the child runs on";
  ASSERT_TRUE(host->terminate_and_wait());
  EXPECT_TRUE(ends(child)) << "killed with its parent";
  if (is_alive(child)) ::kill(child, SIGKILL);
}

TEST_F(ProcessTest, TerminatingAChildEndsWhatItStarted) {
  const fs::path pid_file = root_ / "helper.pid";
  auto child = spawn(sh("/bin/sleep 600 & echo $! > " + pid_file.string() + "; wait"));
  ASSERT_TRUE(child) << child.error();
  const int helper = await_pid_file(pid_file);
  ASSERT_GT(helper, 0);
  ASSERT_TRUE(child->terminate_and_wait());
  EXPECT_TRUE(ends(helper));
  if (is_alive(helper)) ::kill(helper, SIGKILL);
}

TEST_F(ProcessTest, CapturedOutputKeepsItsHead) {
  // Eight times the head on each stream: the child runs to its end and only the heads are held.
  auto output =
      run_captured(sh("head -c 8388608 /dev/zero | tr '\\0' e >&2 & head -c 8388608 /dev/zero | tr '\\0' o; wait"));
  ASSERT_TRUE(output) << output.error();
  EXPECT_TRUE(output->status.success());
  EXPECT_EQ(output->standard_output, std::string(kCapturedHeadBytes, 'o'));
  EXPECT_EQ(output->standard_error, std::string(kCapturedHeadBytes, 'e'));
}

// A tool that never returns, one whose helper keeps its streams open after it is gone, and one
// that ended at once but left such a helper: a cancel from another thread ends each wait, and
// the helpers with it.
TEST_F(ProcessTest, ACancelEndsTheChildItsRunWaitsOn) {
  const std::string helper = "/bin/sleep 600 & echo $! > " + (root_ / "helper.pid").string();
  const struct {
    const char* name;
    std::string script;
    ExitStatus status;
  } cases[] = {
      {"hangs itself", "echo started; exec /bin/sleep 600", {.code = 137, .signal = SIGKILL}},
      {"a helper holds the streams", "echo started; " + helper + "; wait", {.code = 137, .signal = SIGKILL}},
      {"ended, a helper holds the streams", "echo started; " + helper + "; exit 3", {.code = 3, .signal = 0}},
  };
  for (const auto& c : cases) {
    fs::remove(root_ / "helper.pid");
    CancelSignal cancel;
    auto running = std::async(std::launch::async, [&] { return run_captured(sh(c.script), &cancel); });
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << c.name;
    cancel.cancel();
    auto output = running.get();
    ASSERT_TRUE(output) << c.name << ": " << output.error();
    EXPECT_EQ(output->status, c.status) << c.name;
    EXPECT_EQ(output->standard_output, "started\n") << c.name;
    if (fs::exists(root_ / "helper.pid")) {
      const int pid = await_pid_file(root_ / "helper.pid");
      EXPECT_TRUE(ends(pid)) << c.name;
    }
  }
}

TEST_F(ProcessTest, CancelSignalAttachmentsAndSleeps) {
  CancelSignal cancel;
  EXPECT_FALSE(cancel.sleep_for(std::chrono::milliseconds(1)));
  auto first = spawn(Command{.program = "/bin/sleep", .args = {"600"}});
  ASSERT_TRUE(first) << first.error();
  { const CancelSignal::Attachment attached = cancel.attach(*first); }
  auto second = spawn(Command{.program = "/bin/sleep", .args = {"600"}});
  ASSERT_TRUE(second) << second.error();
  const CancelSignal::Attachment attached = cancel.attach(*second);
  auto sleeping = std::async(std::launch::async, [&] { return cancel.sleep_for(std::chrono::hours(1)); });
  cancel.cancel();
  EXPECT_TRUE(sleeping.get()) << "woken by the cancel";
  auto ended = second->try_wait();
  for (int i = 0; i < 1000 && ended && !ended->has_value(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ended = second->try_wait();
  }
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_EQ((*ended)->signal, SIGKILL);
  auto detached = first->try_wait();
  ASSERT_TRUE(detached);
  EXPECT_FALSE(detached->has_value()) << "no longer attached: left alone";
  ASSERT_TRUE(first->terminate_and_wait());

  // Attaching to a cancelled signal ends the child at once.
  auto late = spawn(Command{.program = "/bin/sleep", .args = {"600"}});
  ASSERT_TRUE(late) << late.error();
  const CancelSignal::Attachment too_late = cancel.attach(*late);
  auto status = late->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(cancel.sleep_for(std::chrono::hours(1)));
}

class LookupTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    auto exe = current_exe();
    ASSERT_TRUE(exe) << exe.error();
    exe_dir_ = exe->parent_path();
    name_ = "pellix-lookup-probe-" + std::to_string(::getpid());
    fs::create_directory(root_ / "bin");
    path_.set((root_ / "empty").string() + "::" + (root_ / "bin").string() + ":/usr/bin:/bin");
  }
  void TearDown() override {
    fs::remove(exe_dir_ / name_);
    ProcessTest::TearDown();
  }
  std::string run(const std::string& program) {
    auto output = run_captured(Command{.program = program});
    return output ? output->standard_output : "error: " + output.error();
  }
  fs::path exe_dir_;
  std::string name_;
  ScopedEnv path_{"PATH"};
};

TEST_F(LookupTest, ExecutableFolderComesBeforePath) {
  write_script(root_ / "bin" / name_, "echo path");
  write_script(exe_dir_ / name_, "echo beside the executable");
  EXPECT_EQ(run(name_), "beside the executable\n");
  auto found = find_program(name_);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, exe_dir_ / name_);
  fs::remove(exe_dir_ / name_);
  EXPECT_EQ(run(name_), "path\n");
  EXPECT_EQ(find_program(name_).value_or(""), root_ / "bin" / name_);
}

TEST_F(LookupTest, SkipsWhatIsNotARunnableFile) {
  // A folder and a file without execute permission earlier on PATH do not hide the real program.
  path_.set((root_ / "a").string() + ":" + (root_ / "b").string() + ":" + (root_ / "bin").string());
  fs::create_directories(root_ / "a" / name_);
  fs::create_directory(root_ / "b");
  { std::ofstream(root_ / "b" / name_) << "#!/bin/sh\necho wrong\n"; }
  write_script(root_ / "bin" / name_, "echo right");
  EXPECT_EQ(run(name_), "right\n");
}

TEST_F(LookupTest, WindowsToolNamesMapToStandIns) {
  write_script(root_ / "bin" / "pellix-schtasks", R"(printf '%s,' "$@")");
  write_script(root_ / "bin" / "pellix-firewall", "echo firewall");
  auto output = run_captured(Command{.program = "schtasks.exe", .args = {"/Query", "/TN", "Pellix"}});
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->standard_output, "/Query,/TN,Pellix,");
  EXPECT_EQ(run("powershell.exe"), "firewall\n");
  EXPECT_EQ(standin_program_name("sing-box.exe"), "sing-box.exe");
  EXPECT_EQ(standin_program_name("SCHTASKS.EXE"), "SCHTASKS.EXE");
}

TEST(FreeTcpPort, GivesAPortThatCanBeBound) {
  auto port = free_tcp_port();
  ASSERT_TRUE(port) << port.error();
  EXPECT_NE(*port, 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

}  // namespace
}  // namespace pellix::platform
