#pragma once
// Whether the public internet answers over the machine's own routes (through the tunnel while a
// core runs), and how fast.
#include <chrono>
#include <cstdint>

#include "platform/http/http.h"
#include "platform/result.h"
#include "settings.h"

namespace pellix::engine::core {

inline constexpr std::chrono::milliseconds kPublicCheckTimeout{5000};

// GET to each public check address in order, without any proxy, each within `per_request`, until
// one answers 200 to 299: the milliseconds from before the first request to that answer's
// headers (truncated; time spent on addresses that failed counts). Otherwise the failures, in
// address order, each "address 返回 HTTP status reason" or "address：error chain", joined by "；"
// and cut to 600 characters. The client's own text when no client can be built.
Result<std::uint64_t> check_public_connectivity(const Settings& settings,
                                                std::chrono::milliseconds per_request = kPublicCheckTimeout);

// The error's display text and at most its first four sources, joined by "：", cut to 320
// characters.
using platform::http::error_chain_message;

}  // namespace pellix::engine::core
