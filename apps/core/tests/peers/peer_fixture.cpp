#include "peer_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

// The child gets this process's environment followed by extra_environment.
extern char** environ;

namespace pellix::core::peers {
namespace fs = std::filesystem;
using Json = nlohmann::json;

// argv is taken by value because args points into its strings, which must stay alive until exec.
Process::Process(std::vector<std::string> argv, const fs::path& log, std::vector<std::string> extra_environment) {
  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  for (std::string& e : extra_environment) env_text.push_back(e);
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // O_APPEND lets retried processes add to one log. O_CLOEXEC keeps this descriptor from the
  // program, while the copies dup2 makes on 1 and 2 stay open because dup2 clears the flag.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot open " + log.string());
  // Taken before fork so the child can tell whether its parent has already changed.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // SIGTERM, not SIGKILL, when the test program dies: ss-server then stops its own plugin.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, the death signal would never arrive, so the child
    // ends at once.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvpe(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(out);
  // out is already closed here, so a failed fork leaks no descriptor.
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  pid_ = pid;
}

// Allows 50 × 20 ms, one second, for SIGTERM to take effect before SIGKILL; waitpid reaps the
// child either way.
Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Reaps a child that has exited and sets pid_ to -1, so later calls and the destructor leave that
// pid alone.
bool Process::running() {
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

namespace {

// The inodes of the TCP sockets that listen on `port`, from the kernel's socket tables.
std::set<std::string> listening_inodes(std::uint16_t port) {
  std::set<std::string> inodes;
  char wanted[8];
  // The local address field ends in the port as four uppercase hex digits; port 8080 gives
  // ":1F90".
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // State 0A is LISTEN. The inode is stored in the "socket:[N]" form that the links under
      // /proc/<pid>/fd show.
      if (state == "0A" && local.ends_with(wanted)) inodes.insert("socket:[" + inode + "]");
    }
  }
  return inodes;
}

// Whether a descendant of this process holds one of the sockets. A port picked as free can be
// taken by another test program's server in the moment before ours binds it; then ours fails,
// and a connection test alone would find the other program's server answering on the port.
bool held_by_a_descendant(const std::set<std::string>& sockets) {
  // Maps every process id found in /proc to its parent's id.
  std::map<pid_t, pid_t> parents;
  std::error_code walk_ec;
  for (fs::directory_iterator entry("/proc", walk_ec), end; !walk_ec && entry != end; entry.increment(walk_ec)) {
    const std::string name = entry->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with the system's own calls: a process that ends meanwhile fails the read (ESRCH),
    // which the standard streams report by throwing.
    const int fd = ::open((entry->path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[512];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0) continue;
    const std::string text(buffer, static_cast<std::size_t>(got));
    // Parsing starts after the last ')' because the command name before it may hold spaces or
    // parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // stoi cannot throw here: name holds only digits.
    parents[std::stoi(name)] = parent;
  }
  const pid_t self = ::getpid();
  for (const auto& [pid, parent] : parents) {
    pid_t up = parent;
    // Climbs ancestors until reaching this process, pid 1, an unknown parent (0), or 64 steps,
    // which bounds a loop caused by reused ids.
    for (int depth = 0; up > 1 && up != self && depth < 64; ++depth) {
      const auto it = parents.find(up);
      up = it == parents.end() ? 0 : it->second;
    }
    if (up != self) continue;
    std::error_code ec;
    // A process that ended or whose descriptors cannot be read ends this loop without an error.
    for (fs::directory_iterator fd(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && fd != end;
         fd.increment(ec)) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(fd->path(), link_ec);
      if (!link_ec && sockets.contains(target.string())) return true;
    }
  }
  return false;
}

}  // namespace

bool listened_on_by_this_program(std::uint16_t port) { return held_by_a_descendant(listening_inodes(port)); }

// Port 0 lets the kernel choose, and getsockname reads the choice back. The socket is bound but
// never listens, so connections to its port are refused.
RefusingPort::RefusingPort() {
  // No SO_REUSEADDR: while this socket holds the port, nobody else can bind it.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot hold a refusing port");
  }
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

// Tries again whenever the UDP side of a TCP-free port is taken.
std::uint16_t free_port() {
  // A port free for TCP and UDP both, so a server may take either.
  for (;;) {
    asio::io_context io;
    // Both sockets close at the end of the iteration, so the returned port is held by nothing and
    // may be taken before its user binds it.
    asio::ip::tcp::acceptor tcp(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = tcp.local_endpoint().port();
    boost::system::error_code ec;
    asio::ip::udp::socket udp(io);
    udp.open(asio::ip::udp::v4());
    udp.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
}

bool wait_for_port(std::uint16_t port, int seconds) { return wait_for_port("127.0.0.1", port, seconds); }

// Each try uses a new socket; returns true at the first successful connect, false once the
// deadline passes.
bool wait_for_port(const std::string& address, std::uint16_t port, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address(address), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {

// Echoes until end of stream or an error, then closes the sending side so the client sees end of
// stream after the last echoed bytes.
awaitable<void> echo_connection(asio::ip::tcp::socket socket) {
  char buffer[16 * 1024];
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
    if (ec || n == 0) break;
    co_await asio::async_write(socket, asio::buffer(buffer, n), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

// Each connection runs as its own coroutine, so clients are served at once; an accept error, as
// when io_ stops, ends the loop.
awaitable<void> tcp_echo(asio::ip::tcp::acceptor acceptor) {
  for (;;) {
    boost::system::error_code ec;
    asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echo_connection(std::move(socket)), asio::detached);
  }
}

// Replies to each datagram's sender; a send error is ignored, a receive error ends the loop.
awaitable<void> udp_echo(asio::ip::udp::socket socket) {
  char buffer[65536];
  for (;;) {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket.async_receive_from(asio::buffer(buffer), from, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    co_await socket.async_send_to(asio::buffer(buffer, n), from, asio::redirect_error(use_awaitable, ec));
  }
}

// Runs through the shell; any nonzero status throws.
void run_or_throw(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

Json tls_settings(const ServerCertificate& cert) {
  return {{"certificates",
           Json::array({{{"certificateFile", cert.cert_file.string()}, {"keyFile", cert.key_file.string()}}})}};
}

Json vmess_inbound(const std::string& listen, std::uint16_t port) {
  return {{"port", port},
          {"listen", listen},
          {"protocol", "vmess"},
          {"settings", {{"clients", Json::array({{{"id", kUuid}, {"alterId", 0}}})}}}};
}

Json vless_inbound(const std::string& listen, std::uint16_t port) {
  return {{"port", port},
          {"listen", listen},
          {"protocol", "vless"},
          {"settings", {{"clients", Json::array({{{"id", kUuid}}})}, {"decryption", "none"}}}};
}

// The shared set that peers() makes and stop_peers() destroys.
std::unique_ptr<Peers> g_peers;

}  // namespace

EchoServers::EchoServers() {
  asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
  tcp_port_ = acceptor.local_endpoint().port();
  asio::ip::udp::socket udp(io_, {asio::ip::make_address("127.0.0.1"), 0});
  udp_port_ = udp.local_endpoint().port();
  // The same service on 127.0.0.2, so that a route rule can tell two destinations apart.
  asio::ip::tcp::acceptor second(io_, {asio::ip::make_address("127.0.0.2"), tcp_port_});
  asio::co_spawn(io_, tcp_echo(std::move(acceptor)), asio::detached);
  asio::co_spawn(io_, tcp_echo(std::move(second)), asio::detached);
  asio::ip::udp::socket second_udp(io_, {asio::ip::make_address("127.0.0.2"), udp_port_});
  asio::co_spawn(io_, udp_echo(std::move(udp)), asio::detached);
  asio::co_spawn(io_, udp_echo(std::move(second_udp)), asio::detached);
  // The accept and receive loops keep io_ busy, so run returns only after io_.stop().
  thread_ = std::thread([this] { io_.run(); });
}

// Stopping first makes run return so the join completes.
EchoServers::~EchoServers() {
  io_.stop();
  thread_.join();
}

// Makes a root, then a server key and certificate signed by it for peer.test, h2.test and the
// given address; all files go into dir.
ServerCertificate make_test_certificates(const fs::path& dir, const std::string& address) {
  run_or_throw("cd " + dir.string() +
               " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
               " -out ca.pem -days 2 -subj /CN=pellix-peers-ca >/dev/null 2>&1"
               " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
               " -out server.csr -subj /CN=peer.test >/dev/null 2>&1"
               " && printf 'subjectAltName=DNS:peer.test,DNS:h2.test,IP:" +
               address +
               "\\nbasicConstraints=CA:FALSE\\n' > ext"
               " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
               " -days 2 -extfile ext >/dev/null 2>&1");
  return {dir / "server.pem", dir / "server.key"};
}

// One v2ray process serves seven inbounds with kUuid or kPassword; TLS inbounds use cert, and the
// freedom outbound sends decoded traffic straight to its destination.
Json v2ray_server_config(const std::string& listen, const V2rayPorts& ports, const ServerCertificate& cert,
                         const std::string& log_level) {
  Json inbounds = Json::array();
  inbounds.push_back(vmess_inbound(listen, ports.vmess_tcp));
  Json ws = vmess_inbound(listen, ports.vmess_ws);
  ws["streamSettings"] = {{"network", "ws"}, {"wsSettings", {{"path", "/ws"}}}};
  inbounds.push_back(ws);
  Json wss = vmess_inbound(listen, ports.vmess_wss);
  wss["streamSettings"] = {
      {"network", "ws"}, {"security", "tls"}, {"tlsSettings", tls_settings(cert)}, {"wsSettings", {{"path", "/wss"}}}};
  inbounds.push_back(wss);
  Json h2 = vmess_inbound(listen, ports.vmess_h2);
  h2["streamSettings"] = {{"network", "h2"},
                          {"security", "tls"},
                          {"tlsSettings", tls_settings(cert)},
                          {"httpSettings", {{"host", Json::array({"h2.test"})}, {"path", "/h2"}}}};
  inbounds.push_back(h2);
  Json vless = vless_inbound(listen, ports.vless_tls);
  vless["streamSettings"] = {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tls_settings(cert)}};
  inbounds.push_back(vless);
  Json vless_ws = vless_inbound(listen, ports.vless_ws);
  vless_ws["streamSettings"] = {{"network", "ws"}, {"wsSettings", {{"path", "/vless"}}}};
  inbounds.push_back(vless_ws);
  inbounds.push_back(
      {{"port", ports.trojan},
       {"listen", listen},
       {"protocol", "trojan"},
       {"settings", {{"clients", Json::array({{{"password", kPassword}}})}}},
       {"streamSettings", {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tls_settings(cert)}}}});
  return {{"log", {{"loglevel", log_level}}},
          {"inbounds", inbounds},
          {"outbounds", Json::array({{{"protocol", "freedom"}}})}};
}

// trojan hands a connection with a wrong password to remote_addr:remote_port instead of the
// target.
Json trojan_server_config(const std::string& listen, std::uint16_t port, std::uint16_t fallback_port,
                          const ServerCertificate& cert) {
  return {{"run_type", "server"},
          {"local_addr", listen},
          {"local_port", port},
          {"remote_addr", listen},
          {"remote_port", fallback_port},
          {"password", Json::array({kPassword})},
          {"log_level", 2},
          {"ssl", {{"cert", cert.cert_file.string()}, {"key", cert.key_file.string()}, {"key_password", ""}}}};
}

// -u turns on UDP relay; the password is always kPassword.
std::vector<std::string> ss_server_command(const std::string& listen, std::uint16_t port, const std::string& method,
                                           SsPlugin plugin) {
  std::vector<std::string> argv{"ss-server", "-s",   listen, "-p", std::to_string(port), "-k", std::string(kPassword),
                                "-m",        method, "-u"};
  switch (plugin) {
    case SsPlugin::none:
      break;
    case SsPlugin::obfs_http:
      argv.insert(argv.end(), {"--plugin", "obfs-server", "--plugin-opts", "obfs=http"});
      break;
    case SsPlugin::v2ray_plugin_ws:
      argv.insert(argv.end(), {"--plugin", "ss-v2ray-plugin", "--plugin-opts", "server;path=/ss"});
      break;
  }
  return argv;
}

// The first call builds everything; later calls return the same set.
Peers& peers() {
  if (g_peers) return *g_peers;
  auto p = std::make_unique<Peers>();
  char pattern[] = "/tmp/pellix-peers-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  p->dir = pattern;
  p->ca_file = p->dir / "ca.pem";
  p->cert_file = p->dir / "server.pem";
  p->key_file = p->dir / "server.key";
  const std::string d = p->dir.string();
  // A failed start leaves no folder behind (its servers end with `p`).
  struct RemoveUnlessKept {
    fs::path dir;
    bool keep = false;
    ~RemoveUnlessKept() {
      std::error_code ignored;
      if (!keep && std::getenv("PELLIX_PEERS_KEEP") == nullptr) fs::remove_all(dir, ignored);
    }
  } cleanup{p->dir};
  // A root and a server certificate for the names the lines use and for 127.0.0.1.
  make_test_certificates(p->dir, "127.0.0.1");
  ::setenv("SSL_CERT_FILE", p->ca_file.c_str(), 1);
  p->echo = std::make_unique<EchoServers>();

  // Attempts 0 to 3: four tries in all.
  for (int attempt = 0;; ++attempt) {
    p->vmess_tcp = free_port();
    p->vmess_ws = free_port();
    p->vmess_wss = free_port();
    p->vmess_h2 = free_port();
    p->vless_tls = free_port();
    p->vless_ws = free_port();
    p->trojan_v2ray = free_port();
    const ServerCertificate cert{p->cert_file, p->key_file};
    const V2rayPorts ports{p->vmess_tcp, p->vmess_ws, p->vmess_wss,   p->vmess_h2,
                           p->vless_tls, p->vless_ws, p->trojan_v2ray};
    const Json v2ray = v2ray_server_config("127.0.0.1", ports, cert,
                                           std::getenv("PELLIX_PEERS_KEEP") != nullptr ? "debug" : "warning");
    write_file(p->dir / "v2ray.json", v2ray.dump(2));
    p->servers.push_back(std::make_unique<Process>(
        std::vector<std::string>{"v2ray", "-config", (p->dir / "v2ray.json").string()}, p->dir / "v2ray.log"));

    // trojan-gfw; a wrong password is handed to the fallback, here a port nobody listens on.
    p->trojan = free_port();
    // The refusing port is made once and kept across attempts.
    if (!p->trojan_fallback) p->trojan_fallback = std::make_unique<RefusingPort>();
    const Json trojan = trojan_server_config("127.0.0.1", p->trojan, p->trojan_fallback->port(), cert);
    write_file(p->dir / "trojan.json", trojan.dump(2));
    p->servers.push_back(std::make_unique<Process>(
        std::vector<std::string>{"trojan", "-c", (p->dir / "trojan.json").string()}, p->dir / "trojan.log"));

    // ss-server: plain, behind obfs-server (HTTP mode), behind ss-v2ray-plugin (WebSocket mode).
    p->ss_plain = free_port();
    p->ss_obfs = free_port();
    p->ss_v2ray_plugin = free_port();
    auto ss = [&](std::uint16_t port, SsPlugin plugin, const char* log) {
      p->servers.push_back(
          std::make_unique<Process>(ss_server_command("127.0.0.1", port, p->ss_method, plugin), p->dir / log));
    };
    ss(p->ss_plain, SsPlugin::none, "ss-plain.log");
    ss(p->ss_obfs, SsPlugin::obfs_http, "ss-obfs.log");
    ss(p->ss_v2ray_plugin, SsPlugin::v2ray_plugin_ws, "ss-v2ray-plugin.log");

    bool up = true;
    for (std::uint16_t port : {p->vmess_tcp, p->vmess_ws, p->vmess_wss, p->vmess_h2, p->vless_tls, p->vless_ws,
                               p->trojan_v2ray, p->trojan, p->ss_plain, p->ss_obfs, p->ss_v2ray_plugin}) {
      bool exited = false;
      // Checking every server for an exit before each wait makes a crashed server fail the attempt
      // at once instead of after the wait runs out.
      for (auto& server : p->servers) exited = exited || !server->running();
      if (exited || !wait_for_port(port) || !listened_on_by_this_program(port)) {
        up = false;
        break;
      }
    }
    if (up) break;
    // A port picked as free was taken meanwhile (parallel test programs pick theirs too): start
    // everything again on new ports.
    p->servers.clear();
    if (attempt == 3) throw std::runtime_error("the peers did not start; see " + d);
  }
  cleanup.keep = true;
  // Set only on success, so a throw leaves g_peers empty and the next call starts again.
  g_peers = std::move(p);
  return *g_peers;
}

void stop_peers() {
  if (!g_peers) return;
  const fs::path dir = g_peers->dir;
  // Resetting stops every server and the echo servers before the directory goes.
  g_peers.reset();
  // PELLIX_PEERS_KEEP keeps the servers' configurations and logs for a look after a failure.
  if (std::getenv("PELLIX_PEERS_KEEP") != nullptr) return;
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace pellix::core::peers
