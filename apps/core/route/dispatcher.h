#pragma once
// The core's Dispatcher: routes each flow, opens its outbound side within a time limit, relays
// both directions (each direction's end of stream is passed on as a half-close) and ends a flow
// that carries nothing in either direction for the idle limit. Each flow is logged once with its
// inbound, outbound, destination and the rule that chose the outbound; failures are logged and
// end that flow only.
#include <chrono>
#include <memory>

#include "common/types.h"
#include "route/router.h"

namespace pellix::core::route {

struct DispatcherOptions {
  // The outbound's connection and handshake together (a server that never answers).
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(15);
  // No byte in either direction.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(5);
};

std::unique_ptr<Dispatcher> make_dispatcher(const Router& router, DispatcherOptions options = {});

struct RelayResult {
  std::uint64_t up = 0;    // client to remote
  std::uint64_t down = 0;  // remote to client
  bool idle = false;       // ended by the idle limit
  std::string error;       // the first failure of either side, empty after an orderly end
};

// Copies both ways until both directions have ended, the idle limit passes or either side
// fails. Never throws.
awaitable<RelayResult> relay(Stream& client, Stream& remote, std::chrono::steady_clock::duration idle_timeout);

// "tcp 127.0.0.1:5000 -> 93.184.216.34:443 (example.com)" with the carried name, or the names DNS
// gave the address ("(dns: a.example, b.example)"), for the log.
std::string describe(const Metadata& metadata);

}  // namespace pellix::core::route
