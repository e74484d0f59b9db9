#pragma once
// The test network (netlab.py) seen from a test program that `netlab.py run` started inside the
// lab's client namespace: the lab's description, and child processes with time limits. A test
// program run any other way fails at its first use of the lab and says how to run it.
//
// Header-only, so that any suite can use it with nlohmann_json alone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellix::netlab {

using namespace std::chrono_literals;

// The file netlab.py keeps its helpers in (udp-ask), for commands a test runs.
inline std::filesystem::path script() { return std::filesystem::path(PELLIX_SOURCE_ROOT) / "tests/netlab/netlab.py"; }

// The lab this program runs in, from the description NETLAB_JSON names.
class Lab {
 public:
  static const Lab& current() {
    static const Lab lab = load();
    return lab;
  }

  const nlohmann::json& json() const { return json_; }
  std::string text(const nlohmann::json::json_pointer& pointer) const { return json_.at(pointer).get<std::string>(); }
  int number(const nlohmann::json::json_pointer& pointer) const { return json_.at(pointer).get<int>(); }

  std::string client_address() const { return text("/client_address"_json_pointer); }
  std::string server_address() const { return text("/server_address"_json_pointer); }
  std::string ca_file() const { return text("/ca_file"_json_pointer); }
  std::filesystem::path dir() const { return text("/dir"_json_pointer); }
  // The shadowsocks server of one AEAD method: {"method", "address", "port", "password"}.
  const nlohmann::json& shadowsocks(std::string_view method) const {
    for (const nlohmann::json& server : json_.at("shadowsocks")) {
      if (server.at("method") == method) return server;
    }
    throw std::runtime_error("the lab has no shadowsocks server for " + std::string(method));
  }
  // Whether the address (as the origin reports it) is one of the server namespace's own.
  bool is_server_side(std::string_view address) const {
    for (const nlohmann::json& own : json_.at("server_side_addresses")) {
      if (own.get<std::string>() == address) return true;
    }
    return false;
  }

 private:
  static Lab load() {
    const char* path = std::getenv("NETLAB_JSON");
    if (path == nullptr || *path == '\0') {
      throw std::runtime_error(
          "this test runs inside the test network: start it as root through "
          "`tests/netlab/netlab.py run -- <test program>` (ctest does)");
    }
    std::ifstream in(path);
    if (!in) throw std::runtime_error(std::string("cannot read the lab description ") + path);
    Lab lab;
    lab.json_ = nlohmann::json::parse(in);
    return lab;
  }
  nlohmann::json json_;
};

struct Output {
  int status = -1;  // the exit status; 128 + the signal when one ended it; -1 when timed out
  std::string out;
  std::string err;
  bool timed_out = false;
};

namespace detail {
// This process's environment with `extra` ("NAME=value") added or replacing.
inline std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& added : extra) replaced = replaced || added.substr(0, added.find('=')) == name;
    if (!replaced) entries.emplace_back(text);
  }
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

inline std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (std::string& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

// What a child needs, prepared before the fork: only async-signal-safe calls follow it.
struct Exec {
  Exec(std::vector<std::string> argv_in, const std::vector<std::string>& env, std::string cwd_in)
      : argv(std::move(argv_in)),
        envp(environment_with(env)),
        cwd(std::move(cwd_in)),
        argv_ptrs(pointers(argv)),
        envp_ptrs(pointers(envp)) {}
  [[noreturn]] void operator()() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execvpe(argv_ptrs[0], argv_ptrs.data(), envp_ptrs.data());
    _exit(127);
  }
  std::vector<std::string> argv, envp;
  std::string cwd;
  std::vector<char*> argv_ptrs, envp_ptrs;
};

inline int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
}  // namespace detail

// Runs a command to its end (or kills it at the time limit) and collects its output.
// `env` entries are "NAME=value" added to this process's environment.
inline Output run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 20s,
                  const std::vector<std::string>& env = {}, const std::string& cwd = {}) {
  detail::Exec exec(argv, env, cwd);
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    exec();
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  Output output;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buffer[65536];
  while (open_fds > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      output.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, int(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? output.out : output.err).append(buffer, std::size_t(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  output.status = output.timed_out ? -1 : detail::decode_status(status);
  return output;
}

// A program running in the background with its standard output and error in a file; killed
// (SIGKILL) and reaped at destruction if it is still running.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::filesystem::path& log,
          const std::vector<std::string>& env = {}, const std::string& cwd = {})
      : log_(log) {
    detail::Exec exec(argv, env, cwd);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + log.string());
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      exec();
    }
    close(fd);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (running()) {
      kill(pid_, SIGKILL);
      wait_for(5s);
    }
  }

  pid_t pid() const { return pid_; }
  bool running() {
    if (status_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = detail::decode_status(status);
    return !status_;
  }
  void signal(int number) const {
    if (!status_) kill(pid_, number);
  }
  // The exit status once it has ended within the time, else nullopt.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return status_;
  }
  // What it has written so far.
  std::string log() const {
    std::ifstream in(log_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Retries `attempt` (returning true on success) until it succeeds or the time is up.
template <class Attempt>
bool eventually(Attempt&& attempt, std::chrono::milliseconds limit = 10s, std::chrono::milliseconds pause = 50ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (attempt()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace pellix::netlab
