#pragma once
// The public web root list built into the program: the build copies the system's PEM bundle
// (Debian's ca-certificates) into the executable, so the roots trusted do not change with the
// machine's certificate store.
#include <string_view>

namespace pellix::platform::http::detail {

std::string_view builtin_root_certificates();

}  // namespace pellix::platform::http::detail
