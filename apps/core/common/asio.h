#pragma once
// The one way the core includes Boost.Asio. Boost 1.74's awaitable.hpp uses std::exchange
// without including <utility>; including it first keeps every translation unit compiling.
#include <utility>

#include <boost/asio.hpp>

namespace pellix::core {
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Executor = asio::any_io_executor;
}  // namespace pellix::core
