#include "transport/http_head.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <limits>

#include "common/text.h"

namespace pellix::core::transport {
namespace {

namespace http = boost::beast::http;

template <bool kRequest>
std::expected<HttpHead, HttpHeadError> parse_whole(std::string_view bytes) {
  http::parser<kRequest, http::empty_body> parser;
  // Only the head is read here: the body, of whatever length it claims, is not this parser's.
  parser.eager(false);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.header_limit(static_cast<std::uint32_t>(bytes.size() + 1));
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done()) {
    return std::unexpected(HttpHeadError{false, ec ? ec.message() : "incomplete head"});
  }
  const auto &message = parser.get();
  HttpHead head;
  head.version = message.version();
  if (head.version != 10 && head.version != 11) return std::unexpected(HttpHeadError{false, "not HTTP/1.0 or 1.1"});
  if constexpr (kRequest) {
    head.method = std::string(message.method_string());
    head.target = std::string(message.target());
  } else {
    head.status = message.result_int();
    head.reason = std::string(message.reason());
  }
  for (const auto &field : message) {
    head.fields.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  head.size = bytes.size();
  return head;
}

}  // namespace

std::optional<std::string_view> HttpHead::field(std::string_view name) const {
  for (const HttpField &f : fields) {
    if (iequals(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::expected<std::optional<HttpHead>, HttpHeadError> parse_http_head(std::string_view bytes, HttpHeadKind kind,
                                                                      std::size_t limit) {
  // The whole head is found first, so the parser sees it at once and a slow peer's pieces are
  // never parsed twice over; a head of `limit` bytes ends within the first `limit` of them.
  const std::size_t end = bytes.substr(0, limit).find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (bytes.size() >= limit) return std::unexpected(HttpHeadError{true, "head too long"});
    return std::nullopt;
  }
  const std::string_view whole = bytes.substr(0, end + 4);
  auto head = kind == HttpHeadKind::request ? parse_whole<true>(whole) : parse_whole<false>(whole);
  if (!head) return std::unexpected(std::move(head.error()));
  return std::optional<HttpHead>(std::move(*head));
}

}  // namespace pellix::core::transport
