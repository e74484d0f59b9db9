#pragma once
// The one error convention of the back end: a failure is the user-facing error text, carried
// unchanged from where it arises to the page.
//
// Both types are [[nodiscard]]: dropping a failure on the floor does not compile (the build turns
// unused-result warnings into errors). A failure that is ignored on purpose says so with (void)
// and a reason beside it.
#include <expected>
#include <string>
#include <utility>

namespace pellix {

template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
  using Base = std::expected<T, std::string>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace pellix
