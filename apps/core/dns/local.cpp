#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "common/timeout.h"
#include "dns/upstream.h"
#include "transport/tcp_stream.h"

namespace pellix::core::dns {
namespace {

constexpr auto kUdpWait = std::chrono::seconds(3);
constexpr auto kTcpWait = std::chrono::seconds(5);

std::vector<asio::ip::udp::endpoint> read_servers(const std::string& path) {
  std::vector<asio::ip::udp::endpoint> servers;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string keyword, value;
    if (!(words >> keyword >> value) || keyword != "nameserver") continue;
    // "fe80::1%eth0": a scope is allowed.
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(value, ec);
    if (!ec) servers.emplace_back(address, 53);
  }
  return servers;
}

std::string endpoint_text(const asio::ip::udp::endpoint& endpoint) {
  return Destination::from_address(endpoint.address(), endpoint.port()).to_string();
}

constexpr std::uint32_t kHostsTtl = 10;

bool is_localhost(const std::string& name) { return name == "localhost" || name.ends_with(".localhost"); }

class LocalUpstream final : public Upstream {
 public:
  LocalUpstream(std::vector<asio::ip::udp::endpoint> servers, net::Dialer& dialer, HostsTable hosts)
      : servers_(std::move(servers)), dialer_(dialer), hosts_(std::move(hosts)), random_(std::random_device{}()) {}

  awaitable<Message> exchange(const Message& query) override {
    if (auto local = from_hosts(query)) co_return std::move(*local);
    if (servers_.empty()) throw CoreError("the system names no DNS server");
    std::string failures;
    for (const auto& server : servers_) {
      std::string failure;
      try {
        co_return co_await exchange_with(server, query);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failures.empty()) failures += "; ";
      failures += endpoint_text(server) + ": " + failure;
    }
    throw CoreError(failures);
  }

 private:
  awaitable<Message> exchange_with(const asio::ip::udp::endpoint& server, const Message& query) {
    Message ours = query;
    ours.id = static_cast<std::uint16_t>(random_());  // an answer must guess it to be taken
    const std::string wire = serialize(ours);
    asio::ip::udp::socket socket = dialer_.open_udp(server.address());
    const Executor executor = co_await asio::this_coro::executor;
    Deadline deadline(executor, kUdpWait, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    try {
      co_await socket.async_send_to(asio::buffer(wire), server, use_awaitable);
      std::string buffer(65535, '\0');
      for (;;) {
        asio::ip::udp::endpoint sender;
        const std::size_t n = co_await socket.async_receive_from(asio::buffer(buffer), sender, use_awaitable);
        if (sender != server) continue;
        auto response = parse(std::string_view(buffer).substr(0, n));
        // Anything that is not the answer to our question with our id is someone else's.
        if (!response || !response->response || response->id != ours.id || !answers_question(ours, *response)) {
          continue;
        }
        if (response->truncated) break;
        co_return std::move(*response);
      }
    } catch (const boost::system::system_error&) {
      if (deadline.expired()) throw CoreError("no answer over UDP");
      throw;
    }
    co_return co_await exchange_tcp(server, ours);
  }

  awaitable<Message> exchange_tcp(const asio::ip::udp::endpoint& server, const Message& query) {
    const std::string wire = serialize(query);
    transport::TcpStream stream(
        co_await dialer_.connect_tcp(Destination::from_address(server.address(), server.port())));
    const Executor executor = co_await asio::this_coro::executor;
    Deadline deadline(executor, kTcpWait, [&stream] { stream.close(); });
    try {
      std::string framed;
      framed += static_cast<char>(wire.size() >> 8);
      framed += static_cast<char>(wire.size() & 0xFF);
      framed += wire;
      co_await stream.write(asio::buffer(framed));
      std::string got;
      char buffer[4096];
      for (;;) {
        if (got.size() >= 2) {
          const std::size_t length = static_cast<std::uint8_t>(got[0]) << 8 | static_cast<std::uint8_t>(got[1]);
          if (got.size() >= 2 + length) {
            auto response = parse(std::string_view(got).substr(2, length));
            if (!response || response->id != query.id || !answers_question(query, *response)) {
              throw CoreError("bad answer over TCP");
            }
            co_return std::move(*response);
          }
        }
        const std::size_t n = co_await stream.read_some(asio::buffer(buffer));
        if (n == 0) throw CoreError("TCP connection closed before the answer");
        got.append(buffer, n);
      }
    } catch (const boost::system::system_error&) {
      if (deadline.expired()) throw CoreError("no answer over TCP");
      throw;
    }
  }

  // The answer of the hosts file (or of the loopback for "localhost"), as the system's resolver
  // gives it before any server is asked.
  std::optional<Message> from_hosts(const Message& query) const {
    if (query.questions.size() != 1) return std::nullopt;
    const Question& q = query.questions.front();
    if (q.klass != kClassIn || (q.type != type::kA && q.type != type::kAaaa)) return std::nullopt;
    const std::string name = normalize_name(q.name);
    std::vector<asio::ip::address> addresses;
    if (const auto it = hosts_.find(name); it != hosts_.end()) {
      addresses = it->second;
    } else if (is_localhost(name)) {
      addresses = {asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
    } else {
      return std::nullopt;
    }
    Message response = make_response(query, rcode::kNoError);
    for (const auto& address : addresses) {
      if (q.type == type::kA && address.is_v4())
        response.answers.push_back(Record::a(q.name, address.to_v4(), kHostsTtl));
      if (q.type == type::kAaaa && address.is_v6()) {
        response.answers.push_back(Record::aaaa(q.name, address.to_v6(), kHostsTtl));
      }
    }
    return response;
  }

  std::vector<asio::ip::udp::endpoint> servers_;
  net::Dialer& dialer_;
  HostsTable hosts_;
  std::mt19937 random_;
};

}  // namespace

std::vector<asio::ip::udp::endpoint> read_resolv_conf(const std::string& path) {
  std::vector<asio::ip::udp::endpoint> servers = read_servers(path);
  const bool only_stub = !servers.empty() && std::all_of(servers.begin(), servers.end(), [](const auto& s) {
    return s.address() == asio::ip::make_address("127.0.0.53");
  });
  if (only_stub) {
    std::vector<asio::ip::udp::endpoint> upstream = read_servers("/run/systemd/resolve/resolv.conf");
    if (!upstream.empty()) return upstream;
  }
  return servers;
}

HostsTable read_hosts(const std::string& path) {
  HostsTable hosts;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(first, ec);
    if (ec) continue;
    std::string name;
    while (words >> name) {
      auto& list = hosts[normalize_name(name)];
      if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
    }
  }
  return hosts;
}

std::unique_ptr<Upstream> make_local_upstream(std::vector<asio::ip::udp::endpoint> servers, net::Dialer& dialer,
                                              HostsTable hosts) {
  return std::make_unique<LocalUpstream>(std::move(servers), dialer, std::move(hosts));
}

bool answers_question(const Message& query, const Message& response) {
  if (query.questions.size() != response.questions.size()) return false;
  for (std::size_t i = 0; i < query.questions.size(); ++i) {
    const Question& a = query.questions[i];
    const Question& b = response.questions[i];
    if (a.type != b.type || a.klass != b.klass || normalize_name(a.name) != normalize_name(b.name)) return false;
  }
  return true;
}

}  // namespace pellix::core::dns
