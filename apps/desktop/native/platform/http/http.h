#pragma once
// HTTP client with TLS, over libcurl.
//
// A Client is an immutable bundle of settings (time limit, redirect handling, user agent, proxy,
// trusted roots). It is cheap to copy and safe to use from any number of threads at once: each
// request gets its own libcurl handles, nothing mutable is shared, and libcurl is loaded into the
// process, with its global set-up, once, by the first Client::create (not at start-up).
//
// A request is sent with Client::send, which returns as soon as the headers of the final
// response are in; the body is not read until Response::body is called, and a Response dropped
// without reading its body closes the connection without reading further. So a caller that only
// needs the status ("does it answer?") never waits for, or downloads, a body.
//
// Errors are data, not exceptions: every failure is an Error with a kind, whether the time limit
// ran out, and a chain of texts: the error's display text first, then the lower-level causes in
// order (libcurl's description of its result code, libcurl's detailed message, the operating
// system's error), e.g.
//   "error sending request for url (http://127.0.0.1:9/)"
//   "Couldn't connect to server"
//   "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"
//   "Connection refused (os error 111)"
// The display texts are the client's own, in English.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellix::platform::http {

// Redirects a client that follows them follows at most; the next one is an error.
inline constexpr int kMaxRedirects = 10;

// Where requests go.
//
// environment: the proxy comes from the variables HTTP_PROXY (for http addresses), HTTPS_PROXY
//   (for https addresses) and ALL_PROXY (for either, when the scheme's own variable is unset),
//   with NO_PROXY listing the hosts reached directly. Each name is looked up upper case first,
//   then lower case (http_proxy, ...); an empty value counts as unset. The variables are read
//   once, by Client::create. A value without a scheme is an HTTP proxy ("host:port"). NO_PROXY
//   is a comma-separated list of host names (each also matching its subdomains), IP addresses or
//   CIDR ranges, or "*" for every host. Nothing else (no system proxy setting) is consulted.
// none: every request connects directly, whatever the environment says.
// explicit_http: every request, http or https, goes through the given HTTP proxy
//   ("http://127.0.0.1:8080"; https addresses through a CONNECT tunnel); the environment,
//   NO_PROXY included, is ignored.
struct Proxy {
  enum class Mode : std::uint8_t { environment, none, explicit_http };
  Mode mode = Mode::environment;
  std::string url;  // explicit_http only

  static Proxy from_environment() { return {}; }
  static Proxy direct() { return {Mode::none, {}}; }
  static Proxy http(std::string proxy_url) { return {Mode::explicit_http, std::move(proxy_url)}; }
};

struct ClientOptions {
  // Whole-request time limit: connecting (and name lookup, proxy and TLS set-up), sending,
  // waiting for the headers, every redirect hop, and reading the body, measured in wall-clock
  // time from the start of Client::send, so time the caller spends between send and body counts
  // too. No value: no limit at all.
  std::optional<std::chrono::milliseconds> timeout;
  // false: a 3xx answer is returned like any other. true: 301, 302, 303, 307 and 308 answers
  // with a Location header are followed by the client, up to kMaxRedirects; 301 and 302 after a
  // POST and 303 after anything turn the next request into a GET without a body; a hop to
  // another origin (scheme, host or port) drops Authorization, Cookie and Proxy-Authorization.
  // Only http and https addresses are followed. Other 3xx answers (300, 304, ...) and 3xx
  // answers without Location are returned as final.
  bool follow_redirects = true;
  // The User-Agent header of every request; no value: no User-Agent header at all.
  std::optional<std::string> user_agent;
  Proxy proxy;
  // TLS servers (and https proxies) are verified against the public web root list built into
  // the program; the system's certificate store is never consulted, and verification is never
  // switched off. Certificates in PEM form given here are trusted in addition (tests use this
  // for their own root).
  std::vector<std::string> extra_root_certificates;
};

enum class Method : std::uint8_t { get, post };

struct Header {
  std::string name;
  std::string value;
};

// A host name pinned to addresses: a direct connection to host:port goes to one of these IP
// addresses (IPv4 or IPv6 literals, without brackets) instead of what name resolution would
// say, while the URL, the Host header and TLS name verification keep the host name. Lets a
// caller that vetted a host's addresses make sure they are the ones connected to. Through an
// HTTP proxy the proxy resolves the name, and pins have no effect.
struct PinnedHost {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
};

struct Request {
  Method method = Method::get;
  std::string url;  // absolute http or https address
  // Extra request headers, sent as given (a name must be an HTTP token, a value must hold no
  // CR, LF or NUL). libcurl adds Host and "Accept: */*"; nothing else is added, so a POST
  // without a Content-Type header goes without one.
  std::vector<Header> headers;
  std::string body;  // POST only
  // Longest body Response::body accepts: reading stops as soon as more than this has arrived,
  // and body() fails with Error::Kind::body_too_large. Exactly this many bytes pass.
  std::optional<std::size_t> max_body_bytes;
  // Pins for this request, applied on every redirect hop too.
  std::vector<PinnedHost> pinned_hosts;
  // Asked on the thread that runs the request, at least every kCancelCheck while it waits
  // (connecting, for the headers, for the body): once it answers true, the transfer ends and the
  // request or its body fails with Error::cancelled. Empty: never cancelled.
  std::function<bool()> cancelled;
};

// How often a request with a cancel check asks it while nothing arrives.
inline constexpr std::chrono::milliseconds kCancelCheck{100};

struct Error {
  enum class Kind : std::uint8_t {
    builder,         // the client or the request could not be built; nothing was sent
    request,         // no response: name lookup, connection, proxy, TLS, sending, no headers
    redirect,        // too many redirects, or a Location that cannot be followed
    body,            // the headers arrived but reading the body failed
    body_too_large,  // the body is longer than Request::max_body_bytes
  };
  Kind kind = Kind::request;
  bool timed_out = false;  // the whole-request time limit ran out
  // chain[0] is the display text; the rest are its sources, outermost first. Never empty.
  std::vector<std::string> chain;
  bool cancelled = false;  // the request's cancel check said so

  const std::string& display() const { return chain.front(); }
  std::span<const std::string> sources() const { return std::span(chain).subspan(1); }
};

template <class T>
using Expected = std::expected<T, Error>;

// Internal: the libcurl state of one request hop.
struct Transfer;

// The final response of a request, from the moment its headers are in. Move-only; owns the
// connection until it is destroyed or its body has been read. Use it from one thread at a time
// (it may move between threads).
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const { return status_; }
  // The address this response came from, after the redirects the client followed.
  const std::string& url() const { return url_; }
  // The header fields in the order received, values with surrounding blanks removed and their
  // bytes otherwise as sent (not necessarily text).
  const std::vector<Header>& headers() const { return headers_; }
  // The first value of the named header (name compared ignoring ASCII case), raw bytes.
  std::optional<std::string_view> header(std::string_view name) const;
  // Reads the rest of the body (within the request's time limit and byte cap) and returns it
  // whole, as raw bytes (no content decoding is asked for or done). Callable once (a second
  // call gives an empty body); the status, address and headers stay readable afterwards.
  // A body whose end the headers leave open (a Content-Length that is not digits or does not fit
  // in 63 bits, or two that differ, without Transfer-Encoding) is not read at all: it fails with
  // Error::Kind::body, as does one the connection closes short of its length.
  Expected<std::string> body() &&;

 private:
  friend class Client;
  explicit Response(std::unique_ptr<Transfer> transfer);

  int status_ = 0;
  std::string url_;
  std::vector<Header> headers_;
  std::unique_ptr<Transfer> transfer_;
};

class Client {
 public:
  // Fails (Error::Kind::builder) on an explicit proxy that is not an http or https address,
  // extra roots that hold no PEM certificate, or when libcurl cannot be loaded or initialised.
  static Expected<Client> create(ClientOptions options = {});

  // Sends the request and waits for the headers of the final response (following redirects
  // when the client does). Any status is a response; only a failure to get one is an error.
  Expected<Response> send(Request request) const;
  Expected<Response> get(std::string url) const;

  struct Settings;  // internal

 private:
  explicit Client(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}
  std::shared_ptr<const Settings> settings_;
};

// The standard reason phrase of a status code (the IANA registry's names: 404 -> "Not Found");
// empty for a code without one.
std::string_view reason_phrase(int status);

// A status as the program's messages show it: the number, then a space and its reason phrase
// when it has one ("503 Service Unavailable", "599").
std::string status_text(int status);

// One line from an error and its causes: the display text followed by at most its first four
// sources, joined with "：", cut to its first 320 code points.
std::string error_chain_message(const Error& error);

}  // namespace pellix::platform::http
