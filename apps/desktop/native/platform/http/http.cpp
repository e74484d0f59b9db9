#include "platform/http/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>
#include <type_traits>

#include "platform/http/curl_library.h"
#include "platform/http/messages.h"
#include "platform/http/root_certificates.h"

namespace pellix::platform::http {
namespace {

// libcurl's functions. Only called on behalf of a Client, and a Client exists only once the
// library has loaded.
const detail::CurlLibrary& curl() {
  std::string unused;
  return *detail::load_curl(unused);
}

}  // namespace

// What a Client was built with, resolved once: the proxy per scheme is fixed at creation, so
// later changes to the environment do not reach an existing client.
struct Client::Settings {
  std::optional<std::chrono::milliseconds> timeout;
  bool follow_redirects = true;
  std::optional<std::string> user_agent;
  std::string http_proxy;   // for http addresses; "" = connect directly
  std::string https_proxy;  // for https addresses; "" = connect directly
  std::string no_proxy;     // hosts reached directly, in libcurl's NOPROXY form
  std::string roots_storage;
  // The PEM text that TLS verification trusts: the built-in list, or roots_storage when extra
  // roots were added. libcurl is handed this memory without a copy, so it must outlive every
  // transfer; each transfer keeps the settings alive.
  std::string_view roots;
};

// One hop of a request: one easy handle in its own multi handle, driven by the calling thread.
// The multi interface is what lets a request stop at the response headers and resume reading
// the body later on the same connection.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (multi != nullptr && easy != nullptr && attached) curl().multi_remove_handle(multi, easy);
    if (easy != nullptr) curl().easy_cleanup(easy);
    if (multi != nullptr) curl().multi_cleanup(multi);
    curl().slist_free_all(header_list);
    curl().slist_free_all(resolve_list);
  }

  // Runs libcurl until the final response's headers are in (until_headers) or the transfer
  // has ended.
  void drive(bool until_headers) {
    while (!finished && !(until_headers && headers_done)) {
      if (cancelled && cancelled()) {
        finished = true;
        was_cancelled = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        return;
      }
      int running = 0;
      CURLMcode code = curl().multi_perform(multi, &running);
      if (code != CURLM_OK) {
        fail_multi(code);
        return;
      }
      int queued = 0;
      while (CURLMsg* message = curl().multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          finished = true;
          result = message->data.result;
        }
      }
      if (finished || (until_headers && headers_done)) return;
      // libcurl shortens the wait to its own next deadline (the time limit included); a cancel
      // check is asked again after at most kCancelCheck.
      const int wait_ms = cancelled ? static_cast<int>(kCancelCheck.count()) : 1000;
      code = curl().multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      if (code != CURLM_OK) {
        fail_multi(code);
        return;
      }
    }
  }

  void fail_multi(CURLMcode code) {
    finished = true;
    result = CURLE_FAILED_INIT;
    multi_failure = curl().multi_strerror(code);
  }

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool attached = false;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  std::shared_ptr<const Client::Settings> settings;
  std::string url;
  std::string request_body;
  std::optional<std::size_t> max_body_bytes;
  std::function<bool()> cancelled;  // the request's cancel check
  bool was_cancelled = false;

  int status = 0;
  std::vector<Header> headers;
  bool headers_done = false;
  std::string received;
  bool too_large = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string multi_failure;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
};

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string str(std::string_view text) { return std::string(text); }

Error make_error(Error::Kind kind, std::vector<std::string> chain, bool timed_out = false) {
  Error error;
  error.kind = kind;
  error.timed_out = timed_out;
  error.chain = std::move(chain);
  return error;
}

Error builder_error(std::string_view detail) {
  return make_error(Error::Kind::builder, {str(text::kBuilderError) + ": " + str(detail)});
}

std::string sending_text(std::string_view url) { return str(text::kSendingPrefix) + str(url) + str(text::kUrlSuffix); }

std::string redirect_text(std::string_view url) {
  return str(text::kRedirectPrefix) + str(url) + str(text::kUrlSuffix);
}

// libcurl's result as causes: its description of the code, its detailed message when that says
// more, and the system's error for a failed connect.
std::vector<std::string> curl_causes(const Transfer& transfer) {
  if (!transfer.multi_failure.empty()) return {transfer.multi_failure};
  std::vector<std::string> causes{curl().easy_strerror(transfer.result)};
  std::string_view detail(transfer.error_buffer.data());
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.remove_suffix(1);
  if (!detail.empty() && detail != causes.front()) causes.emplace_back(detail);
  if (transfer.result == CURLE_COULDNT_CONNECT) {
    long os_error = 0;
    if (curl().easy_getinfo(transfer.easy, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0 &&
        os_error <= INT_MAX) {
      causes.push_back(std::system_category().message(static_cast<int>(os_error)) + str(text::kOsErrorPrefix) +
                       std::to_string(os_error) + str(text::kOsErrorSuffix));
    }
  }
  return causes;
}

Error request_error(const Transfer& transfer) {
  if (transfer.was_cancelled) {
    Error error = make_error(Error::Kind::request, {sending_text(transfer.url), str(text::kCancelled)});
    error.cancelled = true;
    return error;
  }
  std::vector<std::string> chain{sending_text(transfer.url)};
  if (transfer.result == CURLE_OK && transfer.multi_failure.empty()) {
    chain.push_back(str(text::kNoResponse));
  } else {
    std::ranges::move(curl_causes(transfer), std::back_inserter(chain));
  }
  return make_error(Error::Kind::request, std::move(chain), transfer.result == CURLE_OPERATION_TIMEDOUT);
}

// ---- libcurl callbacks ----

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  // Trailers of a chunked body come through here too; they are not response headers.
  if (transfer.headers_done) return length;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new header block: after a 1xx interim response the real one follows.
    transfer.headers.clear();
    transfer.status = 0;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int status = 0;
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return length;  // libcurl rejects such a status line itself
        status = status * 10 + (c - '0');
      }
      transfer.status = status;
    }
    return length;
  }
  if (line.empty()) {
    if (transfer.status >= 200) transfer.headers_done = true;
    return length;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding: the line continues the previous field's value.
    if (!transfer.headers.empty()) {
      std::string& value = transfer.headers.back().value;
      value += ' ';
      value += trim_blanks(line);
    }
    return length;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  transfer.headers.push_back({str(line.substr(0, colon)), str(trim_blanks(line.substr(colon + 1)))});
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer.max_body_bytes && length > *transfer.max_body_bytes - transfer.received.size()) {
    transfer.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.received.append(data, length);
  return length;
}

// ---- addresses ----

struct UrlHandle {
  UrlHandle() : handle(curl().url()) {}
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { curl().url_cleanup(handle); }

  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* value = nullptr;
    if (curl().url_get(handle, part, &value, flags) != CURLUE_OK) return std::nullopt;
    std::string copy(value);
    curl().free(value);
    return copy;
  }

  CURLU* handle;
};

// A parsed http or https address and the parts the client needs of it.
struct Target {
  std::string url;
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<Target> read_target(const UrlHandle& parsed) {
  auto url = parsed.get(CURLUPART_URL);
  auto scheme = parsed.get(CURLUPART_SCHEME);
  auto host = parsed.get(CURLUPART_HOST);
  auto port = parsed.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!url || !scheme || !host || !port) return std::nullopt;
  return Target{std::move(*url), std::move(*scheme), std::move(*host), std::move(*port)};
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

Expected<Target> parse_request_url(const std::string& text) {
  const auto invalid = [&](std::string_view why) {
    return std::unexpected(builder_error(str(why) + " (" + text + ")"));
  };
  if (text.find('\0') != std::string::npos) return invalid(text::kInvalidUrl);
  UrlHandle parsed;
  if (parsed.handle == nullptr) return invalid(text::kInvalidUrl);
  if (CURLUcode code = curl().url_set(parsed.handle, CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK) {
    if (code == CURLUE_UNSUPPORTED_SCHEME) return invalid(text::kUnsupportedScheme);
    return invalid(str(text::kInvalidUrl) + ": " + curl().url_strerror(code));
  }
  auto target = read_target(parsed);
  if (!target) return invalid(text::kInvalidUrl);
  if (!is_web_scheme(target->scheme)) return invalid(text::kUnsupportedScheme);
  return *target;
}

// The address a Location value leads to from `base`, resolved the way libcurl's own redirect
// handling resolves it (relative references allowed, stray spaces and non-ASCII encoded).
std::optional<Target> resolve_location(const std::string& base, std::string_view location) {
  const std::string value(location);
  if (value.find('\0') != std::string::npos) return std::nullopt;
  UrlHandle parsed;
  if (parsed.handle == nullptr || curl().url_set(parsed.handle, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl().url_set(parsed.handle, CURLUPART_URL, value.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  auto target = read_target(parsed);
  if (!target || !is_web_scheme(target->scheme)) return std::nullopt;
  return target;
}

bool same_origin(const Target& a, const Target& b) {
  return a.scheme == b.scheme && equals_ignoring_case(a.host, b.host) && a.port == b.port;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_header(const Header& header) {
  return !header.name.empty() && std::ranges::all_of(header.name, is_token_char) &&
         header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const Header& h) { return equals_ignoring_case(h.name, name); });
}

void drop_headers(std::vector<Header>& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& h) {
    return std::ranges::any_of(names, [&](std::string_view n) { return equals_ignoring_case(h.name, n); });
  });
}

// Whether the Content-Length fields of a response give its body one length (or none at all).
// A value that is not digits, does not fit in 63 bits, or differs from another (repeated fields
// and comma lists alike) leaves the body's end unknown: libcurl would read an overflowing value
// as "until the connection closes" and take one of two conflicting ones, so a cut-off body would
// pass as complete. A body framed by Transfer-Encoding, and the answers that have no body (204,
// 304), ignore the field.
bool content_length_is_sound(int status, const std::vector<Header>& headers) {
  if (status == 204 || status == 304 || has_header(headers, "Transfer-Encoding")) return true;
  std::optional<std::uint64_t> length;
  for (const Header& header : headers) {
    if (!equals_ignoring_case(header.name, "Content-Length")) continue;
    std::string_view rest = header.value;
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string_view item = trim_blanks(rest.substr(0, comma));
      if (item.empty()) return false;
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max());
      std::uint64_t value = 0;
      for (char c : item) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kMax - digit) / 10) return false;  // checked before it could wrap
        value = value * 10 + digit;
      }
      if (length && *length != value) return false;
      length = value;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return true;
}

// "host:port:addr,addr" entries for CURLOPT_RESOLVE, IPv6 addresses in brackets.
Expected<std::vector<std::string>> resolve_entries(const std::vector<PinnedHost>& pins) {
  std::vector<std::string> entries;
  for (const PinnedHost& pin : pins) {
    const bool bad_host = pin.host.empty() || std::ranges::any_of(pin.host, [](char c) {
                            return c == ':' || c == ',' || c == '[' || c == ']' || static_cast<unsigned char>(c) <= ' ';
                          });
    if (bad_host || pin.port == 0 || pin.addresses.empty()) {
      return std::unexpected(builder_error(str(text::kInvalidPin) + " (" + pin.host + ")"));
    }
    std::string entry = pin.host + ":" + std::to_string(pin.port) + ":";
    for (size_t i = 0; i < pin.addresses.size(); ++i) {
      const std::string& address = pin.addresses[i];
      std::array<unsigned char, 16> bytes{};
      const bool v4 = inet_pton(AF_INET, address.c_str(), bytes.data()) == 1;
      const bool v6 = !v4 && inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1;
      if (!v4 && !v6) {
        return std::unexpected(builder_error(str(text::kInvalidPin) + " (" + address + ")"));
      }
      if (i > 0) entry += ',';
      entry += v6 ? "[" + address + "]" : address;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// ---- setting up a hop ----

// Applies libcurl options in order and remembers the first failure. libcurl's option type
// checks exist for C only, so the value types are checked here.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <class T>
  Options& set(CURLoption option, T value) {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T>,
                  "libcurl takes long, curl_off_t or a pointer");
    if (code_ == CURLE_OK) code_ = curl().easy_setopt(easy_, option, value);
    return *this;
  }
  CURLcode code() const { return code_; }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
};

struct Hop {
  Method method;
  const Target& target;
  const std::vector<Header>& headers;
  const std::string& body;
  std::optional<std::size_t> max_body_bytes;
  const std::vector<std::string>& pins;
  long timeout_ms;  // 0 = none
};

Expected<std::unique_ptr<Transfer>> open_transfer(const std::shared_ptr<const Client::Settings>& settings,
                                                  const Hop& hop) {
  auto transfer = std::make_unique<Transfer>();
  Transfer& t = *transfer;
  t.settings = settings;
  t.url = hop.target.url;
  t.max_body_bytes = hop.max_body_bytes;
  t.easy = curl().easy_init();
  t.multi = curl().multi_init();
  if (t.easy == nullptr || t.multi == nullptr) return std::unexpected(builder_error(text::kInitFailed));

  const Client::Settings& s = *settings;
  curl_blob roots{const_cast<char*>(s.roots.data()), s.roots.size(), CURL_BLOB_NOCOPY};
  const std::string& proxy = hop.target.scheme == "https" ? s.https_proxy : s.http_proxy;

  for (const Header& header : hop.headers) {
    // "Name:" would tell libcurl to remove the header; "Name;" sends it with an empty value.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    curl_slist* next = curl().slist_append(t.header_list, line.c_str());
    if (next == nullptr) return std::unexpected(builder_error(text::kInitFailed));
    t.header_list = next;
  }
  std::vector<std::string> removals;
  // libcurl would wait for "100 Continue" before sending a large body.
  if (!has_header(hop.headers, "Expect")) removals.emplace_back("Expect:");
  // libcurl would label a POST body as a form.
  if (hop.method == Method::post && !has_header(hop.headers, "Content-Type")) {
    removals.emplace_back("Content-Type:");
  }
  for (const std::string& line : removals) {
    curl_slist* next = curl().slist_append(t.header_list, line.c_str());
    if (next == nullptr) return std::unexpected(builder_error(text::kInitFailed));
    t.header_list = next;
  }
  for (const std::string& pin : hop.pins) {
    curl_slist* next = curl().slist_append(t.resolve_list, pin.c_str());
    if (next == nullptr) return std::unexpected(builder_error(text::kInitFailed));
    t.resolve_list = next;
  }

  Options options(t.easy);
  options.set(CURLOPT_URL, t.url.c_str())
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      .set(CURLOPT_TIMEOUT_MS, hop.timeout_ms)
      .set(CURLOPT_PROXY, proxy.c_str())
      .set(CURLOPT_NOPROXY, s.no_proxy.c_str())
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
      .set(CURLOPT_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_SSL_VERIFYHOST, 2L)
      // Debian's libcurl would otherwise fill in the system's certificate file and folder.
      .set(CURLOPT_CAINFO, static_cast<char*>(nullptr))
      .set(CURLOPT_CAPATH, static_cast<char*>(nullptr))
      .set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L)
      .set(CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr))
      .set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr))
      .set(CURLOPT_HTTPHEADER, t.header_list)
      .set(CURLOPT_HEADERFUNCTION, &on_header)
      .set(CURLOPT_HEADERDATA, static_cast<void*>(&t))
      .set(CURLOPT_WRITEFUNCTION, &on_body)
      .set(CURLOPT_WRITEDATA, static_cast<void*>(&t))
      .set(CURLOPT_ERRORBUFFER, t.error_buffer.data());
  // libcurl copies a root blob into every connection it opens, so it is handed over only where
  // TLS is spoken: with the server, and with an https proxy.
  if (hop.target.scheme == "https") options.set(CURLOPT_CAINFO_BLOB, &roots);
  if (proxy.size() >= 8 && equals_ignoring_case(std::string_view(proxy).substr(0, 8), "https://")) {
    options.set(CURLOPT_PROXY_CAINFO_BLOB, &roots);
  }
  if (s.user_agent) options.set(CURLOPT_USERAGENT, s.user_agent->c_str());
  if (t.resolve_list != nullptr) options.set(CURLOPT_RESOLVE, t.resolve_list);
  if (hop.method == Method::post) {
    t.request_body = hop.body;
    options.set(CURLOPT_POST, 1L)
        .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size()))
        .set(CURLOPT_POSTFIELDS, t.request_body.data());
  } else {
    options.set(CURLOPT_HTTPGET, 1L);
  }
  if (options.code() != CURLE_OK) return std::unexpected(builder_error(curl().easy_strerror(options.code())));

  if (CURLMcode code = curl().multi_add_handle(t.multi, t.easy); code != CURLM_OK) {
    return std::unexpected(builder_error(curl().multi_strerror(code)));
  }
  t.attached = true;
  return transfer;
}

bool is_followed_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string first_env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

bool holds_certificate(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<size_t>(pem.size(), INT_MAX)));
  if (bio == nullptr) return false;
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  const bool found = certificate != nullptr;
  X509_free(certificate);
  BIO_free(bio);
  ERR_clear_error();
  return found;
}

}  // namespace

// ---- Response ----

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {
  status_ = transfer_->status;
  headers_ = std::move(transfer_->headers);
  char* effective = nullptr;
  if (curl().easy_getinfo(transfer_->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    url_ = effective;
  } else {
    url_ = transfer_->url;
  }
}

Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : headers_) {
    if (equals_ignoring_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Expected<std::string> Response::body() && {
  if (!transfer_) return std::string();
  std::unique_ptr<Transfer> transfer = std::move(transfer_);
  if (!content_length_is_sound(status_, headers_)) {
    // Nothing is read: dropping the transfer closes the connection, as a body of unknown length
    // leaves nothing reusable on it.
    return std::unexpected(make_error(Error::Kind::body, {str(text::kReadingBody), str(text::kBadContentLength)}));
  }
  transfer->drive(false);
  if (transfer->was_cancelled) {
    Error error = make_error(Error::Kind::body, {str(text::kReadingBody), str(text::kCancelled)});
    error.cancelled = true;
    return std::unexpected(std::move(error));
  }
  if (transfer->too_large) {
    return std::unexpected(make_error(
        Error::Kind::body_too_large,
        {str(text::kBodyTooLargePrefix) + std::to_string(*transfer->max_body_bytes) + str(text::kBodyTooLargeSuffix)}));
  }
  if (transfer->result != CURLE_OK || !transfer->multi_failure.empty()) {
    std::vector<std::string> chain{str(text::kReadingBody)};
    std::ranges::move(curl_causes(*transfer), std::back_inserter(chain));
    return std::unexpected(
        make_error(Error::Kind::body, std::move(chain), transfer->result == CURLE_OPERATION_TIMEDOUT));
  }
  return std::move(transfer->received);
}

// ---- Client ----

Expected<Client> Client::create(ClientOptions options) {
  // The library is loaded here, by the first client; everything below that reaches libcurl runs
  // for a client that exists, hence with the library loaded.
  if (std::string why; detail::load_curl(why) == nullptr) {
    return std::unexpected(builder_error(str(text::kInitFailed) + " (" + why + ")"));
  }

  auto settings = std::make_shared<Settings>();
  settings->timeout = options.timeout;
  settings->follow_redirects = options.follow_redirects;
  settings->user_agent = std::move(options.user_agent);

  switch (options.proxy.mode) {
    case Proxy::Mode::environment: {
      const std::string all = first_env("ALL_PROXY", "all_proxy");
      settings->http_proxy = first_env("HTTP_PROXY", "http_proxy");
      settings->https_proxy = first_env("HTTPS_PROXY", "https_proxy");
      if (settings->http_proxy.empty()) settings->http_proxy = all;
      if (settings->https_proxy.empty()) settings->https_proxy = all;
      settings->no_proxy = first_env("NO_PROXY", "no_proxy");
      break;
    }
    case Proxy::Mode::none:
      break;
    case Proxy::Mode::explicit_http: {
      const std::string& url = options.proxy.url;
      UrlHandle parsed;
      const bool parses = url.find('\0') == std::string::npos && parsed.handle != nullptr &&
                          curl().url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
      const auto scheme = parses ? parsed.get(CURLUPART_SCHEME) : std::nullopt;
      const auto host = parses ? parsed.get(CURLUPART_HOST) : std::nullopt;
      if (!scheme || !is_web_scheme(*scheme) || !host || host->empty()) {
        return std::unexpected(builder_error(str(text::kInvalidProxy) + " (" + url + ")"));
      }
      settings->http_proxy = url;
      settings->https_proxy = url;
      break;
    }
  }

  const std::string_view builtin = detail::builtin_root_certificates();
  if (options.extra_root_certificates.empty()) {
    settings->roots = builtin;
  } else {
    settings->roots_storage = std::string(builtin);
    for (const std::string& pem : options.extra_root_certificates) {
      if (!holds_certificate(pem)) return std::unexpected(builder_error(text::kInvalidRoots));
      settings->roots_storage += '\n';
      settings->roots_storage += pem;
    }
    settings->roots = settings->roots_storage;
  }
  return Client(std::move(settings));
}

Expected<Response> Client::get(std::string url) const {
  Request request;
  request.url = std::move(url);
  return send(std::move(request));
}

Expected<Response> Client::send(Request request) const {
  using std::chrono::steady_clock;
  const auto start = steady_clock::now();
  std::optional<steady_clock::time_point> deadline;
  if (settings_->timeout) deadline = start + *settings_->timeout;

  for (const Header& header : request.headers) {
    if (!valid_header(header)) {
      return std::unexpected(builder_error(str(text::kInvalidHeader) + " (" + header.name + ")"));
    }
  }
  auto pins = resolve_entries(request.pinned_hosts);
  if (!pins) return std::unexpected(std::move(pins.error()));
  auto target = parse_request_url(request.url);
  if (!target) return std::unexpected(std::move(target.error()));

  Method method = request.method;
  std::vector<Header> headers = std::move(request.headers);
  std::string body = method == Method::post ? std::move(request.body) : std::string();

  for (int redirects = 0;; ++redirects) {
    long timeout_ms = 0;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - steady_clock::now());
      if (left.count() <= 0) {
        return std::unexpected(
            make_error(Error::Kind::request, {sending_text(target->url), str(text::kTimedOut)}, true));
      }
      timeout_ms = static_cast<long>(left.count());
    }
    auto transfer =
        open_transfer(settings_, Hop{method, *target, headers, body, request.max_body_bytes, *pins, timeout_ms});
    if (!transfer) return std::unexpected(std::move(transfer.error()));
    Transfer& t = **transfer;
    t.cancelled = request.cancelled;
    t.drive(true);
    if (!t.headers_done) return std::unexpected(request_error(t));

    if (!settings_->follow_redirects || !is_followed_status(t.status)) {
      return Response(std::move(*transfer));
    }
    const auto location =
        std::ranges::find_if(t.headers, [](const Header& h) { return equals_ignoring_case(h.name, "Location"); });
    if (location == t.headers.end()) return Response(std::move(*transfer));
    if (redirects == kMaxRedirects) {
      return std::unexpected(
          make_error(Error::Kind::redirect, {redirect_text(target->url), str(text::kTooManyRedirects)}));
    }
    auto next = resolve_location(target->url, location->value);
    if (!next) {
      return std::unexpected(make_error(Error::Kind::redirect, {redirect_text(target->url), str(text::kBadLocation)}));
    }
    if ((t.status == 303 || t.status == 301 || t.status == 302) && method == Method::post) {
      method = Method::get;
      body.clear();
      drop_headers(headers, {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"});
    }
    if (!same_origin(*target, *next)) drop_headers(headers, {"Authorization", "Cookie", "Proxy-Authorization"});
    *target = std::move(*next);
    // The redirect's own body is not read: the transfer is dropped here, closing its connection.
  }
}

// ---- texts ----

std::string status_text(int status) {
  std::string text = std::to_string(status);
  if (const std::string_view reason = reason_phrase(status); !reason.empty()) {
    text += ' ';
    text += reason;
  }
  return text;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string error_chain_message(const Error& error) {
  constexpr size_t kMaxSources = 4;
  constexpr size_t kMaxCodePoints = 320;
  std::string line = error.chain.empty() ? std::string() : error.chain.front();
  for (size_t i = 1; i < error.chain.size() && i <= kMaxSources; ++i) {
    line += text::kChainJoiner;
    line += error.chain[i];
  }
  // Cut before the first byte that starts code point number 321.
  size_t code_points = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && ++code_points > kMaxCodePoints) {
      line.resize(i);
      break;
    }
  }
  return line;
}

}  // namespace pellix::platform::http
