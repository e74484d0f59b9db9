#pragma once
// The DNS servers the service asks: the system's resolvers over UDP (TCP when the answer is
// truncated), and DNS over HTTPS (RFC 8484) over HTTP/2 or HTTP/1.1 through TLS.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/types.h"
#include "config/config.h"
#include "dns/message.h"
#include "net/dialer.h"
#include "transport/tls.h"

namespace pellix::core::dns {

class Upstream {
 public:
  virtual ~Upstream() = default;
  // The server's response to this query (its question checked against the query's). Throws
  // CoreError with the reason on failure or time-out.
  virtual awaitable<Message> exchange(const Message& query) = 0;
};

// The name servers of a resolv.conf file, in order (port 53). A file naming only the
// systemd-resolved stub (127.0.0.53) is replaced by the stub's own list of upstream servers,
// since the stub's queries would otherwise enter the tunnel and come back to us. Empty when the
// file cannot be read or names none.
std::vector<asio::ip::udp::endpoint> read_resolv_conf(const std::string& path);

// Names and their addresses from a hosts file ("/etc/hosts"), names normalized. Empty when the
// file cannot be read.
using HostsTable = std::map<std::string, std::vector<asio::ip::address>>;
HostsTable read_hosts(const std::string& path);

// Answers A and AAAA questions for the names of `hosts` and for "localhost" (RFC 6761) itself,
// as the system's own resolver would; asks each server in turn for the rest: UDP first, TCP
// when the answer comes back truncated.
std::unique_ptr<Upstream> make_local_upstream(std::vector<asio::ip::udp::endpoint> servers, net::Dialer& dialer,
                                              HostsTable hosts = {});

struct HttpsDependencies {
  net::Dialer* dialer = nullptr;
  const transport::TlsConnector* tls = nullptr;
  Outbound* detour = nullptr;               // carries the connections when not nullptr
  NameResolver* server_resolver = nullptr;  // resolves `server` when it is a name; nullptr: the
                                            // detour or the dialer resolves it
};

// Queries of concurrent askers share one HTTP/2 connection; over HTTP/1.1 each takes a kept
// connection or opens one.
std::unique_ptr<Upstream> make_https_upstream(Executor executor, const config::DnsServer& server,
                                              HttpsDependencies dependencies);

// Whether the response answers the query's question (names compared without letter case).
bool answers_question(const Message& query, const Message& response);

}  // namespace pellix::core::dns
