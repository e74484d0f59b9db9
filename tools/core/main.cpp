// pellix-core: stands in for the sing-box core, as the program relies on it.
//
//   pellix-core check -c FILE   checks the configuration; exit 0, or the reasons on standard
//                               error and exit 1.
//   pellix-core run -c FILE     checks it the same way, writes its log on standard output,
//                               creates its cache file in the working directory and runs until
//                               it is terminated. A `mixed` inbound is a real HTTP (CONNECT and
//                               plain) and SOCKS5 proxy on its loopback port: for each request
//                               it first opens a TCP connection to the selected outbound's
//                               server:server_port (the line's handshake; nothing is sent over
//                               it), then carries the request to its target. With `users`, a
//                               client logs in first (HTTP basic Proxy-Authorization, else 407;
//                               SOCKS5 user/password). A TUN inbound opens no device: the
//                               stand-in only runs.
//
// Fault switches, for tests (environment variables):
//   CORE_STANDIN_CHECK_STDERR=TEXT     check fails with TEXT (white space or empty alike) on
//                                      standard error
//   CORE_STANDIN_EXIT_AFTER_MS=N       run exits after N ms, first writing
//   CORE_STANDIN_EXIT_LOG=LINES        these lines to its log, with
//   CORE_STANDIN_EXIT_STATUS=N         this exit status (default 1), or killed by
//   CORE_STANDIN_EXIT_SIGNAL=N         this signal
//   CORE_STANDIN_NO_CACHE=1            run cannot create its cache file and exits 1
//   CORE_STANDIN_LISTEN_DELAY_MS=N     run waits N ms before its proxy listens
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config_check.h"

namespace {

using pellix::standin::Json;
using Clock = std::chrono::steady_clock;

const Clock::time_point kStarted = Clock::now();
std::mutex log_mutex;

// One log line: level, seconds since start, message.
void log_line(FILE* stream, const char* level, const std::string& message) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - kStarted).count();
  std::lock_guard lock(log_mutex);
  std::fprintf(stream, "%s[%04lld] %s\n", level, static_cast<long long>(seconds), message.c_str());
  std::fflush(stream);
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<long> env_number(const char* name) {
  const std::optional<std::string> value = env(name);
  if (!value || value->empty()) return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(value->c_str(), &end, 10);
  if (*end != '\0') return std::nullopt;
  return n;
}

// ---- sockets ------------------------------------------------------------------------------------

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool recv_exact(int fd, char* out, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::recv(fd, out, count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// A TCP connection to host:port within 10 s, or -1 with the reason in `error`.
int dial(const std::string& host, int port, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int r = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (r != 0) {
    error = "lookup " + host + ": " + ::gai_strerror(r);
    return -1;
  }
  int fd = -1;
  error = "dial " + host + ":" + std::to_string(port) + ": no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, 10'000) == 1 ? 0 : -1;
      int so_error = ETIMEDOUT;
      socklen_t len = sizeof so_error;
      if (rc == 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0) {
        rc = 0;
      } else {
        rc = -1;
        errno = so_error;
      }
    }
    if (rc == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      break;
    }
    error = "dial " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

// Copies both ways until both directions have ended.
void relay(int a, int b) {
  std::array<pollfd, 2> fds{pollfd{a, POLLIN, 0}, pollfd{b, POLLIN, 0}};
  std::array<bool, 2> open{true, true};
  std::array<char, 65536> buffer;
  while (open[0] || open[1]) {
    for (int i = 0; i < 2; ++i) fds[i].events = open[i] ? POLLIN : 0;
    if (::poll(fds.data(), 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || fds[i].revents == 0) continue;
      const int from = fds[i].fd;
      const int to = fds[1 - i].fd;
      const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      if (n > 0 && send_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) continue;
      open[i] = false;
      ::shutdown(to, SHUT_WR);
    }
  }
}

// ---- the proxy ----------------------------------------------------------------------------------

// ---- logins -------------------------------------------------------------------------------------

struct Login {
  std::string username;
  std::string password;
};
using Logins = std::vector<Login>;

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Whether the request head carries one of the logins as "Proxy-Authorization: Basic ...".
bool http_logged_in(const std::string& head, const Logins& logins) {
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string header = head.substr(at + 2, next - at - 2);
    at = next;
    const std::size_t colon = header.find(':');
    if (colon == std::string::npos) continue;
    std::string name;
    for (char ch : header.substr(0, colon)) {
      name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    }
    if (name != "proxy-authorization") continue;
    std::string value = header.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    for (const Login& login : logins) {
      if (value == "Basic " + base64(login.username + ":" + login.password)) return true;
    }
    return false;
  }
  return false;
}

struct Upstream {
  // The line's server, dialled before each request; none for a direct outbound.
  std::optional<std::pair<std::string, int>> server;
  std::string tag;
  bool blocked = false;
};

// The line's handshake, then the target. -1 (with the reason) when either fails.
int open_through(const Upstream& upstream, const std::string& host, int port, std::string& error) {
  if (upstream.blocked) {
    error = "outbound/block[" + upstream.tag + "]: blocked";
    return -1;
  }
  if (upstream.server) {
    const int handshake = dial(upstream.server->first, upstream.server->second, error);
    if (handshake < 0) {
      error = "outbound[" + upstream.tag + "]: " + error;
      return -1;
    }
    ::close(handshake);
  }
  return dial(host, port, error);
}

// "host:port" or "[v6]:port".
bool split_host_port(std::string_view text, std::string& host, int& port) {
  std::size_t colon;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = std::string(text.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(text.substr(0, colon));
  }
  const std::string digits(text.substr(colon + 1));
  if (host.empty() || digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  port = std::stoi(digits);
  return port > 0 && port < 65536;
}

// RFC 1929: version 1, the user name and the password after their length bytes.
bool socks_logged_in(int client, const Logins& logins) {
  char version_and_length[2];
  if (!recv_exact(client, version_and_length, 2) || version_and_length[0] != 1) return false;
  std::string user(static_cast<unsigned char>(version_and_length[1]), '\0');
  if (!recv_exact(client, user.data(), user.size())) return false;
  char length;
  if (!recv_exact(client, &length, 1)) return false;
  std::string password(static_cast<unsigned char>(length), '\0');
  if (!recv_exact(client, password.data(), password.size())) return false;
  for (const Login& login : logins) {
    if (login.username == user && login.password == password) {
      return send_all(client, std::string_view("\x01\x00", 2));
    }
  }
  (void)send_all(client, std::string_view("\x01\x01", 2));
  return false;
}

void serve_socks5(int client, const Upstream& upstream, const std::string& inbound, const Logins& logins) {
  char head[2];
  if (!recv_exact(client, head, 2)) return;
  std::string methods(static_cast<unsigned char>(head[1]), '\0');
  if (!recv_exact(client, methods.data(), methods.size())) return;
  const char method = logins.empty() ? '\x00' : '\x02';
  if (methods.find(method) == std::string::npos) {
    (void)send_all(client, std::string_view("\x05\xFF", 2));
    return;
  }
  if (!send_all(client, std::string("\x05") + method)) return;
  if (!logins.empty() && !socks_logged_in(client, logins)) {
    log_line(stderr, "ERROR", "inbound/mixed[" + inbound + "]: socks5: authentication failed");
    return;
  }
  char request[4];
  if (!recv_exact(client, request, 4) || request[0] != 5) return;
  std::string host;
  if (request[3] == 1 || request[3] == 4) {
    const bool v4 = request[3] == 1;
    char raw[16];
    if (!recv_exact(client, raw, v4 ? 4 : 16)) return;
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(v4 ? AF_INET : AF_INET6, raw, text, sizeof text);
    host = text;
  } else if (request[3] == 3) {
    char length;
    if (!recv_exact(client, &length, 1)) return;
    host.resize(static_cast<unsigned char>(length));
    if (!recv_exact(client, host.data(), host.size())) return;
  } else {
    (void)send_all(client, std::string_view("\x05\x08\x00\x01\0\0\0\0\0\0", 10));
    return;
  }
  unsigned char port_bytes[2];
  if (!recv_exact(client, reinterpret_cast<char*>(port_bytes), 2)) return;
  const int port = port_bytes[0] << 8 | port_bytes[1];
  if (request[1] != 1) {  // only CONNECT
    (void)send_all(client, std::string_view("\x05\x07\x00\x01\0\0\0\0\0\0", 10));
    return;
  }
  std::string error;
  const int target = open_through(upstream, host, port, error);
  if (target < 0) {
    log_line(stderr, "ERROR", "inbound/mixed[" + inbound + "]: " + error);
    (void)send_all(client, std::string_view("\x05\x05\x00\x01\0\0\0\0\0\0", 10));
    return;
  }
  log_line(stdout, "INFO", "inbound/mixed[" + inbound + "]: socks5 connection to " + host + ":" + std::to_string(port));
  if (send_all(client, std::string_view("\x05\x00\x00\x01\0\0\0\0\0\0", 10))) relay(client, target);
  ::close(target);
}

void serve_http(int client, const Upstream& upstream, const std::string& inbound, const Logins& logins) {
  std::string head;
  std::array<char, 4096> buffer;
  std::size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > 65536) return;
    const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
    if (n <= 0) return;
    head.append(buffer.data(), static_cast<std::size_t>(n));
  }
  const std::string rest = head.substr(end + 4);
  head.resize(end + 2);  // keeps the last header line's CRLF
  const std::size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const std::size_t s1 = line.find(' ');
  const std::size_t s2 = line.rfind(' ');
  auto answer = [&](const char* status) {
    (void)send_all(client, std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
  if (s1 == std::string::npos || s2 <= s1) return answer("400 Bad Request");
  if (!logins.empty() && !http_logged_in(head, logins)) {
    log_line(stderr, "ERROR", "inbound/mixed[" + inbound + "]: http: authentication failed");
    (void)send_all(client,
                   "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"pellix\"\r\n"
                   "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const std::string method = line.substr(0, s1);
  const std::string target_text = line.substr(s1 + 1, s2 - s1 - 1);
  const std::string version = line.substr(s2 + 1);

  std::string host;
  int port = 0;
  std::string path;
  if (method == "CONNECT") {
    if (!split_host_port(target_text, host, port)) return answer("400 Bad Request");
  } else {
    constexpr std::string_view kScheme = "http://";
    if (!std::string_view(target_text).starts_with(kScheme)) return answer("400 Bad Request");
    const std::string authority_and_path = target_text.substr(kScheme.size());
    const std::size_t slash = authority_and_path.find('/');
    const std::string authority = authority_and_path.substr(0, slash);
    path = slash == std::string::npos ? "/" : authority_and_path.substr(slash);
    if (!split_host_port(authority, host, port)) {
      host = authority;
      port = 80;
      if (host.empty()) return answer("400 Bad Request");
    }
  }

  std::string error;
  const int target = open_through(upstream, host, port, error);
  if (target < 0) {
    log_line(stderr, "ERROR", "inbound/mixed[" + inbound + "]: " + error);
    return answer("502 Bad Gateway");
  }
  log_line(stdout, "INFO",
           "inbound/mixed[" + inbound + "]: http " + method + " to " + host + ":" + std::to_string(port));
  bool sent;
  if (method == "CONNECT") {
    sent = send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") && send_all(target, rest);
  } else {
    // One request per connection: the proxy's own headers go, and the target closes after it.
    std::string forwarded = method + " " + path + " " + version + "\r\n";
    std::size_t at = line_end + 2;
    while (at < head.size()) {
      const std::size_t next = head.find("\r\n", at);
      const std::string header = head.substr(at, next - at);
      at = next + 2;
      const std::string name = header.substr(0, header.find(':'));
      std::string lower;
      for (char ch : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
      if (lower == "proxy-connection" || lower == "proxy-authorization" || lower == "connection" ||
          lower == "keep-alive") {
        continue;
      }
      forwarded += header + "\r\n";
    }
    forwarded += "Connection: close\r\n\r\n";
    sent = send_all(target, forwarded) && send_all(target, rest);
  }
  if (sent) relay(client, target);
  ::close(target);
}

void serve(int client, const Upstream& upstream, const std::string& inbound, const Logins& logins) {
  char first;
  const ssize_t n = ::recv(client, &first, 1, MSG_PEEK);
  if (n == 1 && first == 5) serve_socks5(client, upstream, inbound, logins);
  else if (n == 1) serve_http(client, upstream, inbound, logins);
  ::close(client);
}

// Binds the mixed inbound's address and serves each connection on a thread of its own.
bool start_mixed(const Json& inbound, const Upstream& upstream) {
  const std::string tag = inbound.value("tag", "mixed-in");
  const std::string listen = inbound.value("listen", "127.0.0.1");
  const int port = inbound.value("listen_port", 0);
  Logins logins;
  for (const Json& user : inbound.value("users", Json::array())) {
    logins.push_back({user.value("username", ""), user.value("password", "")});
  }
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(listen.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool bound = fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 128) == 0;
  const int err = errno;
  ::freeaddrinfo(found);
  const std::string address = listen + ":" + std::to_string(port);
  if (!bound) {
    log_line(stderr, "FATAL", "start inbound/mixed[" + tag + "]: listen tcp " + address + ": " + std::strerror(err));
    return false;
  }
  log_line(stdout, "INFO",
           "inbound/mixed[" + tag + "]: tcp server started at " + address + ", " + std::to_string(logins.size()) +
               (logins.size() == 1 ? " user" : " users"));
  std::thread([fd, upstream, tag, logins] {
    for (;;) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread(serve, client, upstream, tag, logins).detach();
    }
  }).detach();
  return true;
}

// ---- commands -----------------------------------------------------------------------------------

int usage() {
  std::fprintf(stderr, "usage: pellix-core check -c FILE | pellix-core run -c FILE\n");
  return 1;
}

int report(const std::vector<std::string>& problems) {
  for (const std::string& p : problems) log_line(stderr, "FATAL", "decode config: " + p);
  return 1;
}

int check(const std::string& path) {
  if (const std::optional<std::string> text = env("CORE_STANDIN_CHECK_STDERR")) {
    std::fputs(text->c_str(), stderr);
    return 1;
  }
  const auto checked = pellix::standin::check_config(path);
  return checked.problems.empty() ? 0 : report(checked.problems);
}

// Creates (or opens) the cache file the configuration asks for, in the working directory.
bool open_cache(const Json& config) {
  const Json experimental = config.value("experimental", Json::object());
  const Json cache = experimental.value("cache_file", Json::object());
  if (!cache.value("enabled", false)) return true;
  const std::string path = cache.value("path", "cache.db");
  if (env("CORE_STANDIN_NO_CACHE").value_or("").empty()) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    log_line(stderr, "FATAL", "start service: initialize cache-file: open " + path + ": " + std::strerror(errno));
    return false;
  }
  log_line(stderr, "FATAL", "start service: initialize cache-file: open " + path + ": permission denied");
  return false;
}

void arm_exit_switch() {
  const std::optional<long> after = env_number("CORE_STANDIN_EXIT_AFTER_MS");
  if (!after) return;
  std::thread([after = *after] {
    std::this_thread::sleep_for(std::chrono::milliseconds(after));
    {
      std::lock_guard lock(log_mutex);
      if (const std::optional<std::string> lines = env("CORE_STANDIN_EXIT_LOG"); lines && !lines->empty()) {
        std::fputs(lines->c_str(), stdout);
        if (!lines->ends_with('\n')) std::fputc('\n', stdout);
      }
      std::fflush(stdout);
      std::fflush(stderr);
    }
    if (const std::optional<long> sig = env_number("CORE_STANDIN_EXIT_SIGNAL")) {
      ::signal(static_cast<int>(*sig), SIG_DFL);
      ::raise(static_cast<int>(*sig));
    }
    ::_exit(static_cast<int>(env_number("CORE_STANDIN_EXIT_STATUS").value_or(1)));
  }).detach();
}

int run(const std::string& path) {
  const auto checked = pellix::standin::check_config(path);
  if (!checked.problems.empty()) return report(checked.problems);
  const Json& config = checked.config;
  log_line(stdout, "INFO", "pellix-core stand-in: configuration " + path);
  if (!open_cache(config)) return 1;
  arm_exit_switch();

  Upstream upstream;
  if (const Json* selected = pellix::standin::selected_outbound(config)) {
    upstream.tag = selected->value("tag", "");
    upstream.blocked = selected->value("type", "") == "block";
    if (selected->contains("server") && selected->contains("server_port")) {
      upstream.server = std::make_pair(selected->value("server", ""), selected->value("server_port", 0));
    }
  }
  for (const Json& inbound : config.value("inbounds", Json::array())) {
    const std::string type = inbound.value("type", "");
    if (type == "tun") {
      log_line(stdout, "INFO", "inbound/tun[" + inbound.value("tag", "tun-in") + "]: started (stand-in: no device)");
    } else if (type == "mixed") {
      if (const std::optional<long> delay = env_number("CORE_STANDIN_LISTEN_DELAY_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(*delay));
      }
      if (!start_mixed(inbound, upstream)) return 1;
    }
  }
  log_line(stdout, "INFO", "pellix-core stand-in started");
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 4 || std::string_view(argv[2]) != "-c") return usage();
  const std::string_view command = argv[1];
  if (command == "check") return check(argv[3]);
  if (command == "run") return run(argv[3]);
  return usage();
}
