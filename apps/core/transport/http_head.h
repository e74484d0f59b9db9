#pragma once
// The head of an HTTP/1 message (RFC 9112 sections 2-5): the start line and the fields, up to
// the empty line that ends them, parsed by Boost.Beast. Whatever follows the head (a body, a
// tunnel's first bytes) is the caller's.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::core::transport {

struct HttpField {
  std::string name;   // as sent
  std::string value;  // without the white space around it
};

struct HttpHead {
  std::string method;             // a request's
  std::string target;             // a request's
  unsigned status = 0;            // a response's
  std::string reason;             // a response's
  unsigned version = 11;          // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<HttpField> fields;  // in the order sent
  std::size_t size = 0;           // bytes the head took, the empty line that ends it included

  // The value of the first field of that name (names compare without case); nullopt when the
  // head has none.
  std::optional<std::string_view> field(std::string_view name) const;
};

enum class HttpHeadKind { request, response };

struct HttpHeadError {
  bool too_long = false;  // otherwise it is no HTTP/1 head
  std::string reason;
};

// The head at the start of `bytes`: nullopt while the empty line that ends it has not arrived;
// an error when it is, or what arrived of it already is, longer than `limit` bytes, or when it
// is no HTTP/1.0 or HTTP/1.1 head of that kind.
std::expected<std::optional<HttpHead>, HttpHeadError> parse_http_head(std::string_view bytes, HttpHeadKind kind,
                                                                      std::size_t limit);

}  // namespace pellix::core::transport
