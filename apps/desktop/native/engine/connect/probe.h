#pragma once
// The line test: whether the public internet answers, and how fast. While a core runs, through
// its tunnel; otherwise through a temporary probe core that serves the chosen line as a local
// proxy and never touches the machine's routes or DesktopState's record.
#include "engine/connect/connect.h"

namespace pellix::engine::connect {

// The command body of test_connection: {"latencyMs", "message", "ok": true}, or the error text.
// A recorded core that has ended is dropped first (active_node keeps its id). A live one: the
// public check through it, whatever line is asked for. Otherwise the line's configuration with
// one `mixed` inbound on a free loopback port, with a fresh random user and password, is written
// to probe.json (this user's only), checked and run with its output in probe.log; after
// `probe_start_wait` one GET to the first public check address goes through its HTTP proxy,
// logged in, within `probe_timeout`, and the latency is the time to the response's headers. The probe core is stopped
// and probe.json deleted whatever the outcome.
Result<Json> probe_line(const platform::AppPaths& paths, const Settings& settings, state::DesktopState& state,
                        const LineRequest& request, const Timing& timing = {});

}  // namespace pellix::engine::connect
