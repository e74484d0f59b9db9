// pellix-tun-harness: the TUN inbound with a plain relay behind it, and the small clients and
// servers its namespace tests use. Built with the tests only.
//
//   tun --address CIDR... [--name N] [--mtu N] [--auto-route] [--strict-route] [--dns-answer IPv4]
//       runs the TUN until SIGTERM (exit 0) or until it loses its device (exit 1, the reason on
//       standard error); TCP and UDP go straight out through the dialer (marked); with
//       --dns-answer every hijacked A question is answered with that address. Prints "ready" once
//       the device carries traffic and "stream SRC DST" / "packet SRC DST" per flow.
//   dialer STEP...          the dialer with auto_detect_interface: "udp:ADDR" prints the mark and
//                           device of a socket for ADDR, "tcp:ADDR:PORT" connects and prints the
//                           server's first line, "wait:FILE" follows routes until FILE exists.
//   serve N                 TCP and UDP on N (both families): each answers the peer's address
//                           (TCP: followed by what the client sent up to its end of stream).
//   ask-tcp ADDR PORT [BYTES]  connects, sends BYTES (default none; "http:NAME" an HTTP request
//                           for NAME), prints what comes back.
//   flood ADDR PORT N       N connections at once to a `serve`; exit 0 when every one came back.
//   ask-udp ADDR PORT       sends a datagram and prints the reply.
//   dns-udp ADDR NAME | dns-tcp ADDR NAME   asks for NAME's A record, prints the address.
//   ping ADDR               one ICMP/ICMPv6 echo; exit 0 when answered.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "net/dialer.h"
#include "transport/tcp_stream.h"
#include "tun/tun.h"

namespace pc = pellix::core;
namespace asio = pc::asio;
using pc::awaitable;
using pc::use_awaitable;

namespace {

// ---- the TUN with a direct relay ----

class UdpConn final : public pc::PacketConn {
 public:
  explicit UdpConn(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}
  awaitable<void> send_to(asio::const_buffer payload, const pc::Destination& to) override {
    co_await socket_.async_send_to(payload, asio::ip::udp::endpoint(to.address, to.port), use_awaitable);
  }
  awaitable<std::pair<std::size_t, pc::Destination>> receive_from(asio::mutable_buffer buffer) override {
    asio::ip::udp::endpoint from;
    const std::size_t n = co_await socket_.async_receive_from(buffer, from, use_awaitable);
    co_return std::pair{n, pc::Destination::from_address(from.address(), from.port())};
  }
  void close() override {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  asio::ip::udp::socket socket_;
};

awaitable<void> pump(pc::Stream& from, pc::Stream& to) {
  std::vector<char> buffer(65536);
  try {
    for (;;) {
      const std::size_t n = co_await from.read_some(asio::buffer(buffer));
      if (n == 0) break;
      co_await to.write(asio::buffer(buffer.data(), n));
    }
  } catch (const std::exception&) {
    from.close();
    to.close();
    co_return;
  }
  to.shutdown_send();
}

class DirectDispatcher final : public pc::Dispatcher {
 public:
  explicit DirectDispatcher(pc::net::Dialer& dialer) : dialer_(dialer) {}

  awaitable<void> handle_stream(std::unique_ptr<pc::Stream> client, pc::Metadata m) override {
    std::printf("stream %s:%u %s domain=%s\n", m.source_address.to_string().c_str(), m.source_port,
                m.destination.to_string().c_str(), m.domain.c_str());
    std::fflush(stdout);
    try {
      auto socket = co_await dialer_.connect_tcp(m.destination);
      auto server = std::make_shared<pc::transport::TcpStream>(std::move(socket));
      std::shared_ptr<pc::Stream> shared_client(std::move(client));
      auto done = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                       std::chrono::steady_clock::time_point::max());
      auto left = std::make_shared<int>(2);
      auto run = [done, left](std::shared_ptr<pc::Stream> a, std::shared_ptr<pc::Stream> b) -> awaitable<void> {
        co_await pump(*a, *b);
        if (--*left == 0) done->cancel();
      };
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, run(shared_client, server), asio::detached);
      asio::co_spawn(ex, run(server, shared_client), asio::detached);
      boost::system::error_code ec;
      co_await done->async_wait(asio::redirect_error(use_awaitable, ec));
    } catch (const std::exception& e) {
      std::printf("stream failed: %s\n", e.what());
      std::fflush(stdout);
    }
  }

  awaitable<std::unique_ptr<pc::PacketConn>> open_packet(const pc::Metadata& m) override {
    std::printf("packet %s:%u %s\n", m.source_address.to_string().c_str(), m.source_port,
                m.destination.to_string().c_str());
    std::fflush(stdout);
    co_return std::make_unique<UdpConn>(dialer_.open_udp(m.destination.address));
  }

 private:
  pc::net::Dialer& dialer_;
};

// Answers every A question with one address, everything else with an empty answer.
class FixedDns final : public pc::dns::DnsService {
 public:
  explicit FixedDns(asio::ip::address_v4 answer) : answer_(answer) {}
  awaitable<std::string> answer(std::string_view query, const pc::Metadata& from) override {
    std::printf("dns %s:%u %s\n", from.source_address.to_string().c_str(), from.source_port,
                from.destination.to_string().c_str());
    std::fflush(stdout);
    if (query.size() < 12) co_return std::string();
    std::size_t end = 12;
    while (end < query.size() && query[end] != 0) end += 1 + static_cast<unsigned char>(query[end]);
    end += 5;  // the root label, type and class
    if (end > query.size()) co_return std::string();
    std::string reply(query.substr(0, end));
    reply[2] = static_cast<char>(0x81);  // response, recursion desired
    reply[3] = static_cast<char>(0x80);  // recursion available
    const bool type_a = query[end - 4] == 0 && query[end - 3] == 1;
    reply[6] = 0;
    reply[7] = type_a ? 1 : 0;
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    if (type_a) {
      const char record[] = {'\xc0', '\x0c', 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      reply.append(record, sizeof record);
      const auto bytes = answer_.to_bytes();
      reply.append(reinterpret_cast<const char*>(bytes.data()), 4);
    }
    co_return reply;
  }
  std::vector<std::string> domains_of(const asio::ip::address&) const override { return {}; }
  pc::NameResolver* resolver(std::string_view) override { return nullptr; }
  awaitable<std::vector<asio::ip::address>> lookup(std::string_view) override {
    throw pc::CoreError("no resolver");
    co_return std::vector<asio::ip::address>{};
  }

 private:
  asio::ip::address_v4 answer_;
};

int run_tun(const std::vector<std::string>& args) {
  pc::config::TunInbound options;
  options.tag = "tun-in";
  options.interface_name = "pxtun0";
  options.mtu = 1400;
  std::string dns_answer;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (a == "--address") {
      const std::string text = next();
      const auto slash = text.find('/');
      options.address.push_back(
          {asio::ip::make_address(text.substr(0, slash)), static_cast<unsigned>(std::stoul(text.substr(slash + 1)))});
    } else if (a == "--name") {
      options.interface_name = next();
    } else if (a == "--mtu") {
      options.mtu = static_cast<std::uint32_t>(std::stoul(next()));
    } else if (a == "--auto-route") {
      options.auto_route = true;
    } else if (a == "--strict-route") {
      options.strict_route = true;
    } else if (a == "--dns-answer") {
      dns_answer = next();
      options.dns_mode = "hijack";
    }
  }
  pc::log::set_level(pc::log::Level::debug);
  asio::io_context io;
  auto dialer = pc::net::make_dialer(io.get_executor(), nullptr, options.auto_route);
  DirectDispatcher dispatcher(*dialer);
  std::unique_ptr<FixedDns> dns;
  if (!dns_answer.empty()) dns = std::make_unique<FixedDns>(asio::ip::make_address_v4(dns_answer));
  int status = 0;
  auto tun = pc::tun::make_tun_inbound(io.get_executor(), options, dispatcher, dns.get(),
                                       [&io, &status](const std::string& reason) {
                                         std::fprintf(stderr, "%s\n", reason.c_str());
                                         status = 1;
                                         io.stop();
                                       });
  try {
    tun->start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](boost::system::error_code, int) { io.stop(); });
  io.run();
  tun->stop();
  return status;
}

// ---- the dialer ----

// Steps in turn: "udp:ADDR" prints the mark and device of a UDP socket for ADDR; "tcp:ADDR:PORT"
// connects and prints the first line the server sends; "wait:FILE" runs the event loop (and so
// the route monitor) until FILE exists.
int run_dialer(const std::vector<std::string>& steps) {
  asio::io_context io;
  auto dialer = pc::net::make_dialer(io.get_executor(), nullptr, true);
  for (const std::string& step : steps) {
    const auto colon = step.find(':');
    const std::string kind = step.substr(0, colon), rest = step.substr(colon + 1);
    if (kind == "udp") {
      auto socket = dialer->open_udp(asio::ip::make_address(rest));
      int mark = 0;
      socklen_t size = sizeof mark;
      ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_MARK, &mark, &size);
      char device[IF_NAMESIZE + 1] = {};
      socklen_t device_size = sizeof device;
      ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device, &device_size);
      std::printf("mark 0x%x device %s\n", static_cast<unsigned>(mark), device[0] ? device : "-");
    } else if (kind == "tcp") {
      const auto last = rest.rfind(':');
      const auto to = pc::Destination::from_address(asio::ip::make_address(rest.substr(0, last)),
                                                    static_cast<std::uint16_t>(std::stoi(rest.substr(last + 1))));
      std::string line;
      bool done = false;
      asio::co_spawn(
          io,
          [&]() -> awaitable<void> {
            try {
              auto socket = co_await dialer->connect_tcp(to);
              socket.shutdown(asio::ip::tcp::socket::shutdown_send);
              co_await asio::async_read_until(socket, asio::dynamic_buffer(line), '\n', use_awaitable);
            } catch (const std::exception& e) {
              line = std::string("failed: ") + e.what() + "\n";
            }
            done = true;
          },
          asio::detached);
      // The route monitor keeps the loop busy for ever: run it until the connection is done.
      while (!done) {
        io.restart();
        io.run_for(std::chrono::milliseconds(50));
      }
      std::printf("tcp %s", line.c_str());
    } else if (kind == "wait") {
      while (::access(rest.c_str(), F_OK) != 0) {
        io.restart();
        io.run_for(std::chrono::milliseconds(50));
      }
      // The route change's messages are read before the next step.
      io.restart();
      io.run_for(std::chrono::milliseconds(300));
    }
    std::fflush(stdout);
  }
  return 0;
}

// ---- small clients and servers ----

bool parse_endpoint(const std::string& address, int port, sockaddr_storage& out, socklen_t& length) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
    return true;
  }
  return false;
}

std::string peer_text(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    }
  }
  return text;
}

bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

int serve(int port) {
  const int tcp = ::socket(AF_INET6, SOCK_STREAM, 0);
  const int udp = ::socket(AF_INET6, SOCK_DGRAM, 0);
  const int off = 0, on = 1;
  for (int fd : {tcp, udp}) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      std::perror("bind");
      return 1;
    }
  }
  ::listen(tcp, 4096);
  std::printf("serving\n");
  std::fflush(stdout);
  for (;;) {
    pollfd fds[2] = {{tcp, POLLIN, 0}, {udp, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int c = ::accept(tcp, reinterpret_cast<sockaddr*>(&peer), &length);
      if (c >= 0) {
        // One thread per connection: a flood of them is served at once.
        std::thread([c, peer] {
          // Whatever the client sends, up to its end of stream, comes back after its address.
          std::string reply = peer_text(peer) + "\n";
          char buffer[16384];
          while (wait_readable(c, 10000)) {
            const ssize_t n = ::recv(c, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
          }
          (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
          ::close(c);
        }).detach();
      }
    }
    if (fds[1].revents & POLLIN) {
      char buffer[2048];
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const ssize_t n = ::recvfrom(udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length);
      if (n >= 0) {
        const std::string reply = peer_text(peer);
        ::sendto(udp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
      }
    }
  }
}

int ask_tcp(const std::string& address, int port, std::string send) {
  // "http:NAME": an HTTP request for NAME.
  if (send.starts_with("http:")) send = "GET / HTTP/1.1\r\nHost: " + send.substr(5) + "\r\n\r\n";
  sockaddr_storage to{};
  socklen_t length = 0;
  if (!parse_endpoint(address, port, to, length)) return 2;
  const int fd = ::socket(to.ss_family, SOCK_STREAM, 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
    std::perror("connect");
    return 1;
  }
  if (!send.empty() && ::send(fd, send.data(), send.size(), MSG_NOSIGNAL) < 0) return 1;
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  std::fwrite(got.data(), 1, got.size(), stdout);
  return got.empty() ? 1 : 0;
}

// N connections at once, each sending a line and expecting it back after its address; prints
// how many came back whole.
int flood(const std::string& address, int port, int count) {
  sockaddr_storage to{};
  socklen_t length = 0;
  if (!parse_endpoint(address, port, to, length)) return 2;
  struct Conn {
    int fd = -1;
    bool sent = false;
    std::string got;
  };
  std::vector<Conn> conns(static_cast<std::size_t>(count));
  for (auto& c : conns) {
    c.fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c.fd, reinterpret_cast<sockaddr*>(&to), length);
  }
  const std::string line = "flood-" + std::string(94, 'x');
  int whole = 0, broken = 0, open = count;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (open > 0 && std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> fds;
    std::vector<Conn*> owners;
    for (auto& c : conns) {
      if (c.fd < 0) continue;
      fds.push_back({c.fd, static_cast<short>(c.sent ? POLLIN : POLLOUT), 0});
      owners.push_back(&c);
    }
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      Conn& c = *owners[i];
      if (!fds[i].revents) continue;
      bool done = false, failed = false;
      if (!c.sent) {
        if (::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
          ::shutdown(c.fd, SHUT_WR);
          c.sent = true;
        } else {
          failed = true;
        }
      } else {
        char buffer[4096];
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          c.got.append(buffer, static_cast<std::size_t>(n));
        } else {
          done = n == 0;
          failed = n < 0;
        }
      }
      if (done || failed) {
        if (done && c.got.ends_with("\n" + line)) {
          ++whole;
        } else {
          ++broken;
        }
        ::close(c.fd);
        c.fd = -1;
        --open;
      }
    }
  }
  std::printf("whole %d broken %d unfinished %d\n", whole, broken, open);
  return whole == count ? 0 : 1;
}

int ask_udp(const std::string& address, int port) {
  sockaddr_storage to{};
  socklen_t length = 0;
  if (!parse_endpoint(address, port, to, length)) return 2;
  const int fd = ::socket(to.ss_family, SOCK_DGRAM, 0);
  for (int attempt = 0; attempt < 3; ++attempt) {
    ::sendto(fd, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), length);
    if (!wait_readable(fd, 1000)) continue;
    char buffer[2048];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      std::printf("%.*s\n", static_cast<int>(n), buffer);
      return 0;
    }
  }
  return 1;
}

std::string dns_query(const std::string& name) {
  std::string q = {'\x12', '\x34', 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += std::string("\0\0\1\0\1", 5);
  return q;
}

int print_dns_answer(const char* reply, std::size_t n) {
  // The harness's DNS answers carry one A record at the end.
  if (n < 16 || reply[7] != 1) return 1;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, reply + n - 4, text, sizeof text);
  std::printf("%s\n", text);
  return 0;
}

int dns_ask(const std::string& server, const std::string& name, bool tcp) {
  sockaddr_storage to{};
  socklen_t length = 0;
  if (!parse_endpoint(server, 53, to, length)) return 2;
  const std::string q = dns_query(name);
  const int fd = ::socket(to.ss_family, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  timeval timeout{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) return 1;
  char buffer[4096];
  if (tcp) {
    std::string framed = {static_cast<char>(q.size() >> 8), static_cast<char>(q.size())};
    framed += q;
    // Two questions on one connection: each is answered in turn.
    framed += framed;
    if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) < 0) return 1;
    std::size_t have = 0;
    int answered = 0;
    while (answered < 2) {
      const ssize_t n = ::recv(fd, buffer + have, sizeof buffer - have, 0);
      if (n <= 0) return 1;
      have += static_cast<std::size_t>(n);
      while (have >= 2) {
        const std::size_t size = static_cast<unsigned char>(buffer[0]) << 8 | static_cast<unsigned char>(buffer[1]);
        if (have < 2 + size) break;
        if (print_dns_answer(buffer + 2, size) != 0) return 1;
        std::memmove(buffer, buffer + 2 + size, have - 2 - size);
        have -= 2 + size;
        ++answered;
      }
    }
    return 0;
  }
  ::send(fd, q.data(), q.size(), 0);
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return 1;
  return print_dns_answer(buffer, static_cast<std::size_t>(n));
}

int ping(const std::string& address) {
  sockaddr_storage to{};
  socklen_t length = 0;
  if (!parse_endpoint(address, 0, to, length)) return 2;
  const bool v6 = to.ss_family == AF_INET6;
  const int fd =
      ::socket(to.ss_family, SOCK_RAW, v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP));
  if (fd < 0) {
    std::perror("socket");
    return 2;
  }
  unsigned char request[16] = {
      static_cast<unsigned char>(v6 ? 128 : 8), 0, 0, 0, 0x42, 0x42, 0, 1, 'p', 'e', 'l', 'l', 'i', 'x', '!', '!'};
  if (!v6) {  // the kernel fills ICMPv6 checksums, not ICMP ones
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < sizeof request; i += 2)
      sum += static_cast<std::uint32_t>(request[i] << 8 | request[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    request[2] = static_cast<unsigned char>(~sum >> 8);
    request[3] = static_cast<unsigned char>(~sum);
  }
  ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), length);
  for (int i = 0; i < 20 && wait_readable(fd, 1000); ++i) {
    unsigned char reply[2048];
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    // IPv4 raw sockets deliver the IP header too; IPv6 ones only the ICMPv6 message.
    const std::size_t offset = v6 ? 0 : static_cast<std::size_t>((reply[0] & 0x0f) * 4);
    if (n < static_cast<ssize_t>(offset + 8)) continue;
    const unsigned char* icmp = reply + offset;
    if (icmp[0] == (v6 ? 129 : 0) && icmp[4] == 0x42 && icmp[5] == 0x42) {
      std::printf("echo reply from %s\n", address.c_str());
      return 0;
    }
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "tun") return run_tun(rest);
  if (command == "dialer") return run_dialer(rest);
  if (command == "serve" && rest.size() == 1) return serve(std::stoi(rest[0]));
  if (command == "ask-tcp" && rest.size() >= 2)
    return ask_tcp(rest[0], std::stoi(rest[1]), rest.size() > 2 ? rest[2] : "");
  if (command == "flood" && rest.size() == 3) return flood(rest[0], std::stoi(rest[1]), std::stoi(rest[2]));
  if (command == "ask-udp" && rest.size() == 2) return ask_udp(rest[0], std::stoi(rest[1]));
  if (command == "dns-udp" && rest.size() == 2) return dns_ask(rest[0], rest[1], false);
  if (command == "dns-tcp" && rest.size() == 2) return dns_ask(rest[0], rest[1], true);
  if (command == "ping" && rest.size() == 1) return ping(rest[0]);
  std::fprintf(stderr, "unknown command\n");
  return 2;
}
