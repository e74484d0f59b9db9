#pragma once
// The HTTP client's own texts: the display texts of its errors and the joiner of an error chain.
#include <string_view>

namespace pellix::platform::http::text {

inline constexpr std::string_view kBuilderError = "builder error";
inline constexpr std::string_view kInitFailed = "the HTTP library could not be initialised";
inline constexpr std::string_view kInvalidProxy = "invalid proxy address";
inline constexpr std::string_view kInvalidRoots = "no PEM certificate in an extra root certificate";
inline constexpr std::string_view kInvalidUrl = "invalid url";
inline constexpr std::string_view kUnsupportedScheme = "url scheme is not http or https";
inline constexpr std::string_view kInvalidHeader = "invalid header";
inline constexpr std::string_view kInvalidPin = "invalid pinned address";

// "error sending request for url (" + url + ")"
inline constexpr std::string_view kSendingPrefix = "error sending request for url (";
// "error following redirect for url (" + url + ")"
inline constexpr std::string_view kRedirectPrefix = "error following redirect for url (";
inline constexpr std::string_view kUrlSuffix = ")";
inline constexpr std::string_view kTooManyRedirects = "too many redirects";
inline constexpr std::string_view kBadLocation = "the redirect location is not an http or https url";
inline constexpr std::string_view kReadingBody = "error reading a body from connection";
// The cause under kReadingBody when the response's Content-Length does not give one length.
inline constexpr std::string_view kBadContentLength = "invalid or conflicting Content-Length header";
// "response body is larger than " + limit + " bytes"
inline constexpr std::string_view kBodyTooLargePrefix = "response body is larger than ";
inline constexpr std::string_view kBodyTooLargeSuffix = " bytes";
inline constexpr std::string_view kTimedOut = "operation timed out";
inline constexpr std::string_view kCancelled = "operation cancelled";
inline constexpr std::string_view kNoResponse = "connection closed before a response was received";
// strerror text + " (os error " + errno + ")"
inline constexpr std::string_view kOsErrorPrefix = " (os error ";
inline constexpr std::string_view kOsErrorSuffix = ")";

// error_chain_message joins the display text and its sources with this.
inline constexpr std::string_view kChainJoiner = "：";

}  // namespace pellix::platform::http::text
