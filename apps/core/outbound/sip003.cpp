#include "outbound/sip003.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "transport/tcp_stream.h"

extern char** environ;

namespace pellix::core::outbound {
namespace {

using namespace std::chrono_literals;

// How long a plugin may take to listen on its port after it was started.
constexpr auto kStartLimit = 5s;

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

}  // namespace

// Shared with the coroutine that relays the plugin's output into the log.
struct Sip003Plugin::State {
  std::string plugin;
  std::string options;
  Destination server;
  net::Dialer* dialer = nullptr;
  mutable std::mutex handed_mutex;          // the router reads `handed` as flows arrive
  std::optional<asio::ip::address> handed;  // the address the program was last given
  pid_t pid = 0;
  std::uint16_t port = 0;
  bool starting = false;
  std::optional<asio::steady_timer> started;  // wakes connections waiting for a start

  // Reaps the program when it has ended; logs how it ended.
  bool running() {
    if (pid <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) return true;
    log::error("shadowsocks plugin \"{}\" {}", plugin, r == pid ? exit_text(status) : std::string("is gone"));
    pid = 0;
    return false;
  }

  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = 0;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
  }
};

namespace {

// The plugin's standard output and error, line by line into the log at debug level.
awaitable<void> relay_output(std::shared_ptr<asio::posix::stream_descriptor> pipe, std::string plugin) {
  std::string pending;
  char chunk[1024];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await pipe->async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
    if (ec || n == 0) break;
    pending.append(chunk, n);
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      std::string_view line = std::string_view(pending).substr(0, end);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      if (!line.empty()) log::debug("shadowsocks plugin \"{}\": {}", plugin, line);
    }
    if (pending.size() > 4096) pending.clear();
  }
}

}  // namespace

std::vector<std::string> sip003_program_names(std::string_view plugin) {
  if (plugin == "obfs-local") return {"obfs-local"};
  if (plugin == "v2ray-plugin") return {"v2ray-plugin", "ss-v2ray-plugin"};
  return {};
}

namespace {

// One "key=value" or "flag" item of SIP003 options, split at the first unescaped "=".
struct OptionItem {
  std::string_view key;
  bool has_value = false;
};

// Splits at unescaped ";" (a backslash escapes the character after it).
std::vector<OptionItem> option_items(std::string_view options) {
  std::vector<OptionItem> items;
  std::size_t start = 0;
  std::optional<std::size_t> equals;
  for (std::size_t i = 0; i <= options.size(); ++i) {
    if (i < options.size() && options[i] == '\\') {
      ++i;
      continue;
    }
    if (i == options.size() || options[i] == ';') {
      const std::size_t key_end = equals.value_or(i);
      items.push_back({options.substr(start, key_end - start), equals.has_value()});
      start = i + 1;
      equals.reset();
    } else if (options[i] == '=' && !equals) {
      equals = i;
    }
  }
  return items;
}

std::string escape_option_value(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\' || c == '=' || c == ';') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string sip003_options_for_address(std::string_view plugin, std::string_view options, std::string_view name) {
  if (plugin != "v2ray-plugin") return std::string(options);
  bool tls = false, host = false;
  for (const OptionItem& item : option_items(options)) {
    if (item.key == "tls" && !item.has_value) tls = true;
    if (item.key == "host") host = true;
  }
  if (!tls || host) return std::string(options);
  std::string out(options);
  if (!out.empty()) out += ';';
  return out + "host=" + escape_option_value(name);
}

std::optional<std::string> find_in_path(const std::vector<std::string>& names) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& name : names) {
    for (std::size_t at = 0; at <= dirs.size();) {
      const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
      const std::string dir = dirs.substr(at, colon - at);
      at = colon + 1;
      // Only absolute folders: a relative PATH entry would run whatever lies in the working
      // folder.
      if (dir.empty() || dir.front() != '/') continue;
      const std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::nullopt;
}

Sip003Plugin::Sip003Plugin(std::string plugin, std::string options, Destination server, net::Dialer& dialer)
    : state_(std::make_shared<State>()) {
  state_->plugin = std::move(plugin);
  state_->options = std::move(options);
  state_->server = std::move(server);
  state_->dialer = &dialer;
}

Sip003Plugin::~Sip003Plugin() { state_->stop(); }

pid_t Sip003Plugin::pid() const { return state_->pid; }

std::vector<Destination> Sip003Plugin::servers() const {
  std::vector<Destination> out{state_->server};
  const std::lock_guard lock(state_->handed_mutex);
  if (state_->handed && state_->server.is_name()) {
    out.push_back(Destination::from_address(*state_->handed, state_->server.port));
  }
  return out;
}

awaitable<void> Sip003Plugin::start() {
  State& s = *state_;
  const std::string what = "shadowsocks plugin \"" + s.plugin + "\"";
  const std::vector<std::string> names = sip003_program_names(s.plugin);
  if (names.empty()) throw CoreError(what + " is not supported");
  const std::optional<std::string> program = find_in_path(names);
  if (!program) throw CoreError(what + " is not installed (no " + names.front() + " in PATH)");

  // Resolved again at every start: the server may have moved since the last one.
  std::string remote_host;
  std::string options = s.options;
  if (s.server.is_name()) {
    std::vector<asio::ip::address> addresses;
    try {
      addresses = co_await s.dialer->resolve(s.server);
    } catch (const std::exception& e) {
      throw CoreError(what + ": cannot resolve its server " + s.server.domain + ": " + e.what());
    }
    if (addresses.empty()) throw CoreError(what + ": cannot resolve its server " + s.server.domain + ": no address");
    {
      const std::lock_guard lock(s.handed_mutex);
      s.handed = addresses.front();
    }
    remote_host = addresses.front().to_string();
    options = sip003_options_for_address(s.plugin, s.options, s.server.domain);
    log::info("{}: server {} is {}", what, s.server.domain, remote_host);
  } else {
    remote_host = s.server.address.to_string();
  }

  Executor executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor probe(executor, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = probe.local_endpoint().port();
  probe.close();

  // Everything the child needs is made before fork: afterwards only async-signal-safe calls.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "SS_", 3) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("SS_REMOTE_HOST=" + remote_host);
  env_text.push_back("SS_REMOTE_PORT=" + std::to_string(s.server.port));
  env_text.push_back("SS_LOCAL_HOST=127.0.0.1");
  env_text.push_back("SS_LOCAL_PORT=" + std::to_string(port));
  env_text.push_back("SS_PLUGIN_OPTIONS=" + options);
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string program_path = *program;
  std::string argv0 = names.front();
  char* argv[] = {argv0.data(), nullptr};

  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) throw CoreError(what + ": no pipe: " + std::strerror(errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(output[0]);
    ::close(output[1]);
    throw CoreError(what + " could not be started: " + std::strerror(errno));
  }
  if (pid == 0) {
    // Dies with the core, however the core ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(output[1], 1);
    ::dup2(output[1], 2);
    // None of the core's descriptors (the TUN device, sockets) may live on in the plugin.
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::execve(program_path.c_str(), argv, env.data());
    ::_exit(127);
  }
  ::close(output[1]);
  s.pid = pid;
  s.port = port;
  auto pipe = std::make_shared<asio::posix::stream_descriptor>(executor, output[0]);
  asio::co_spawn(executor, relay_output(pipe, s.plugin), asio::detached);
  log::info("{} started (local port {})", what, port);

  // Ready when its port accepts a connection.
  asio::steady_timer pause(executor);
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    if (!s.running()) throw CoreError(what + " ended at start");
    asio::ip::tcp::socket socket(executor);
    boost::system::error_code ec;
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::redirect_error(use_awaitable, ec));
    if (!ec) co_return;
    if (std::chrono::steady_clock::now() > until) {
      s.stop();
      throw CoreError(what + " does not listen on its port");
    }
    pause.expires_after(25ms);
    co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

awaitable<std::unique_ptr<Stream>> Sip003Plugin::connect() {
  std::shared_ptr<State> state = state_;
  Executor executor = co_await asio::this_coro::executor;
  if (!state->started) state->started.emplace(executor, asio::steady_timer::time_point::max());
  while (state->starting) {
    boost::system::error_code ignored;
    co_await state->started->async_wait(asio::redirect_error(use_awaitable, ignored));
  }
  if (!state->running()) {
    state->starting = true;
    std::exception_ptr failure;
    try {
      co_await start();
    } catch (...) {
      failure = std::current_exception();
    }
    state->starting = false;
    state->started->cancel();
    state->started->expires_at(asio::steady_timer::time_point::max());
    if (failure) std::rethrow_exception(failure);
  }
  asio::ip::tcp::socket socket(executor);
  boost::system::error_code ec;
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), state->port},
                                asio::redirect_error(use_awaitable, ec));
  if (ec) {
    state->running();  // logs an exit
    throw CoreError("shadowsocks plugin \"" + state->plugin + "\" refused the connection: " + ec.message());
  }
  co_return std::make_unique<transport::TcpStream>(std::move(socket));
}

}  // namespace pellix::core::outbound
