#pragma once
// The one error convention of the back end: a failure is the user-facing error text, carried
// unchanged from where it arises to the page.
#include <expected>
#include <string>

namespace pellix {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace pellix
