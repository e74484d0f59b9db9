#pragma once
// A TCP port that is free on the loopback interface at the moment of asking.
#include <cstdint>

#include "platform/result.h"

namespace pellix::platform {

// Opens a listener on 127.0.0.1 port 0, reads the port the system chose and closes the listener.
// Nothing holds the port afterwards: another program may take it before the caller binds it.
// Errors are the system's own text.
Result<std::uint16_t> free_tcp_port();

}  // namespace pellix::platform
