// DNS over HTTPS (RFC 8484): each query is one POST of application/dns-message with id 0, over
// HTTP/2 when the server's ALPN chooses "h2" and HTTP/1.1 otherwise. Connections are kept for
// the next query; one that the server closed meanwhile is replaced once.
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <deque>

#include "common/log.h"
#include "common/timeout.h"
#include "dns/upstream.h"
#include "transport/tcp_stream.h"

namespace pellix::core::dns {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr auto kQueryLimit = std::chrono::seconds(5);
constexpr std::size_t kMaxBody = 65535;
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kKeptConnections = 2;

class DohConnection {
 public:
  virtual ~DohConnection() = default;
  // The response body of a POST of `body`; throws CoreError on anything but a 200 answer of
  // type application/dns-message.
  virtual awaitable<std::string> post(const std::string& body) = 0;
  virtual bool reusable() const = 0;
  virtual void close() = 0;
};

bool dns_message_type(std::string_view content_type) {
  const std::size_t semicolon = content_type.find(';');
  std::string base(content_type.substr(0, semicolon));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return base == "application/dns-message";
}

void check_answer(int status, const std::string& content_type) {
  if (status != 200) throw CoreError(fmt::format("server answered HTTP status {}", status));
  if (!dns_message_type(content_type)) {
    throw CoreError(fmt::format("server answered with content type \"{}\"", content_type.substr(0, 64)));
  }
}

// ---- HTTP/2 ----------------------------------------------------------------------------------

class H2Connection final : public DohConnection {
 public:
  H2Connection(std::unique_ptr<Stream> stream, std::string authority, std::string path)
      : stream_(std::move(stream)), authority_(std::move(authority)), path_(std::move(path)) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Connection::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Connection::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Connection::on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Connection::on_frame);
    const int rv = nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) throw CoreError("cannot start an HTTP/2 session");
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Connection() override {
    nghttp2_session_del(session_);
    stream_->close();
  }

  awaitable<std::string> post(const std::string& body) override {
    request_ = Request{};
    request_.body = &body;
    const std::string length = std::to_string(body.size());
    const nghttp2_nv headers[] = {
        header(":method", "POST"),
        header(":scheme", "https"),
        header(":authority", authority_),
        header(":path", path_),
        header("content-type", "application/dns-message"),
        header("accept", "application/dns-message"),
        header("content-length", length),
    };
    nghttp2_data_provider provider{};
    provider.read_callback = &H2Connection::read_body;
    request_.id = nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &provider, nullptr);
    if (request_.id < 0) throw CoreError(std::string("HTTP/2: ") + nghttp2_strerror(request_.id));
    char buffer[16 * 1024];
    for (;;) {
      co_await send_pending();
      if (request_.closed) break;
      if (nghttp2_session_want_read(session_) == 0) throw CoreError("HTTP/2 session ended by the server");
      const std::size_t n = co_await stream_->read_some(asio::buffer(buffer));
      if (n == 0) throw CoreError("server closed the connection before the answer");
      const ssize_t used = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buffer), n);
      if (used < 0) throw CoreError(std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(used)));
    }
    co_await send_pending();
    if (request_.too_long) throw CoreError("answer longer than a DNS message");
    if (request_.error_code != NGHTTP2_NO_ERROR) {
      throw CoreError(
          fmt::format("HTTP/2 stream reset by the server ({})", nghttp2_http2_strerror(request_.error_code)));
    }
    check_answer(request_.status, request_.content_type);
    co_return std::move(request_.answer);
  }

  bool reusable() const override { return !goaway_ && !broken_ && nghttp2_session_want_read(session_) != 0; }
  void close() override {
    broken_ = true;
    stream_->close();
  }

 private:
  struct Request {
    std::int32_t id = -1;
    const std::string* body = nullptr;
    std::size_t sent = 0;
    int status = 0;
    std::string content_type;
    std::string answer;
    bool closed = false;
    bool too_long = false;
    std::uint32_t error_code = NGHTTP2_NO_ERROR;
  };

  static nghttp2_nv header(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  }

  awaitable<void> send_pending() {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) throw CoreError(std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(n)));
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) co_await stream_->write(asio::buffer(out));
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    Request& r = self->request_;
    const std::size_t n = std::min(length, r.body->size() - r.sent);
    std::copy_n(r.body->data() + r.sent, n, buffer);
    r.sent += n;
    if (r.sent == r.body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                       const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.stream_id != self->request_.id) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), name_length);
    const std::string_view v(reinterpret_cast<const char*>(value), value_length);
    if (n == ":status") {
      int status = 0;
      for (char c : v) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : -1000;
      self->request_.status = status;
    } else if (n == "content-type") {
      self->request_.content_type.assign(v);
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                     std::size_t length, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (stream_id != self->request_.id) return 0;
    if (self->request_.answer.size() + length > kMaxBody) {
      self->request_.too_long = true;
      return 0;
    }
    self->request_.answer.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (stream_id == self->request_.id) {
      self->request_.closed = true;
      self->request_.error_code = error_code;
    }
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<H2Connection*>(user)->goaway_ = true;
    return 0;
  }

  std::unique_ptr<Stream> stream_;
  std::string authority_;
  std::string path_;
  nghttp2_session* session_ = nullptr;
  Request request_;
  bool goaway_ = false;
  bool broken_ = false;
};

// ---- HTTP/1.1 --------------------------------------------------------------------------------

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

class Http1Connection final : public DohConnection {
 public:
  Http1Connection(std::unique_ptr<Stream> stream, std::string authority, std::string path)
      : stream_(std::move(stream)), authority_(std::move(authority)), path_(std::move(path)) {}
  ~Http1Connection() override { stream_->close(); }

  awaitable<std::string> post(const std::string& body) override {
    const std::string request = fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/dns-message\r\n"
        "Accept: application/dns-message\r\nContent-Length: {}\r\n\r\n",
        path_, authority_, body.size());
    co_await stream_->write(asio::buffer(request + body));

    // The head.
    std::size_t head_end;
    while ((head_end = buffered_.find("\r\n\r\n")) == std::string::npos) {
      if (buffered_.size() > kMaxHead) throw CoreError("HTTP answer head too long");
      if (!co_await fill()) throw CoreError("server closed the connection before the answer");
    }
    const std::string head = buffered_.substr(0, head_end);
    buffered_.erase(0, head_end + 4);
    std::string_view rest(head);
    const std::size_t line_end = rest.find("\r\n");
    const std::string_view status_line = rest.substr(0, line_end);
    // "HTTP/1.1 200 OK"
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) throw CoreError("not an HTTP answer");
    int status = 0;
    for (char c : status_line.substr(9, 3)) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : -1000;
    std::string content_type;
    std::optional<std::size_t> content_length;
    bool chunked = false;
    keep_alive_ = status_line.starts_with("HTTP/1.1");
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);
    while (!rest.empty()) {
      const std::size_t end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name = lower(trim(line.substr(0, colon)));
      const std::string_view value = trim(line.substr(colon + 1));
      if (name == "content-type") {
        content_type.assign(value);
      } else if (name == "content-length") {
        std::size_t n = 0;
        for (char c : value) {
          if (c < '0' || c > '9' || n > kMaxBody) throw CoreError("bad Content-Length");
          n = n * 10 + static_cast<std::size_t>(c - '0');
        }
        content_length = n;
      } else if (name == "transfer-encoding") {
        chunked = lower(value).find("chunked") != std::string::npos;
      } else if (name == "connection") {
        if (lower(value).find("close") != std::string::npos) keep_alive_ = false;
      }
    }

    // The body: by length, in chunks, or up to the end of the connection.
    std::string answer;
    if (chunked) {
      for (;;) {
        std::size_t line;
        while ((line = buffered_.find("\r\n")) == std::string::npos) {
          if (buffered_.size() > 64 || !co_await fill()) throw CoreError("bad chunked answer");
        }
        std::size_t size = 0;
        for (char c : std::string_view(buffered_).substr(0, line)) {
          const int digit =
              std::isxdigit(static_cast<unsigned char>(c)) ? std::stoi(std::string(1, c), nullptr, 16) : -1;
          if (digit < 0) break;  // chunk extensions follow
          size = size * 16 + static_cast<std::size_t>(digit);
          if (size > kMaxBody) throw CoreError("answer longer than a DNS message");
        }
        buffered_.erase(0, line + 2);
        while (buffered_.size() < size + 2) {
          if (!co_await fill()) throw CoreError("server closed the connection inside the answer");
        }
        if (size == 0) {
          buffered_.erase(0, 2);  // no trailers are asked for
          break;
        }
        answer += buffered_.substr(0, size);
        if (answer.size() > kMaxBody) throw CoreError("answer longer than a DNS message");
        buffered_.erase(0, size + 2);
      }
    } else if (content_length) {
      while (buffered_.size() < *content_length) {
        if (!co_await fill()) throw CoreError("server closed the connection inside the answer");
      }
      answer = buffered_.substr(0, *content_length);
      buffered_.erase(0, *content_length);
    } else {
      keep_alive_ = false;
      while (co_await fill()) {
        if (buffered_.size() > kMaxBody) throw CoreError("answer longer than a DNS message");
      }
      answer = std::move(buffered_);
      buffered_.clear();
    }
    check_answer(status, content_type);
    co_return answer;
  }

  bool reusable() const override { return keep_alive_ && !broken_; }
  void close() override {
    broken_ = true;
    stream_->close();
  }

 private:
  awaitable<bool> fill() {
    char buffer[4096];
    const std::size_t n = co_await stream_->read_some(asio::buffer(buffer));
    if (n == 0) co_return false;
    buffered_.append(buffer, n);
    co_return true;
  }

  std::unique_ptr<Stream> stream_;
  std::string authority_;
  std::string path_;
  std::string buffered_;
  bool keep_alive_ = true;
  bool broken_ = false;
};

// ---- the upstream ----------------------------------------------------------------------------

bool is_address(const std::string& text) {
  boost::system::error_code ec;
  asio::ip::make_address(text, ec);
  return !ec;
}

class HttpsUpstream final : public Upstream {
 public:
  HttpsUpstream(const config::DnsServer& server, HttpsDependencies dependencies)
      : server_(server), dependencies_(dependencies) {
    if (server_.server_port == 0) server_.server_port = 443;
    if (server_.path.empty()) server_.path = "/dns-query";
    if (server_.tls.alpn.empty()) server_.tls.alpn = {"h2", "http/1.1"};
    std::string host = server_.tls.server_name.empty() ? server_.server : server_.tls.server_name;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    authority_ = server_.server_port == 443 ? host : host + ":" + std::to_string(server_.server_port);
  }

  awaitable<Message> exchange(const Message& query) override {
    Message ours = query;
    ours.id = 0;  // RFC 8484 section 4.1: id 0, so HTTP caches can share answers
    const std::string body = serialize(ours);
    for (int attempt = 0;; ++attempt) {
      bool fresh = idle_.empty();
      std::unique_ptr<DohConnection> connection;
      if (!fresh) {
        connection = std::move(idle_.front());
        idle_.pop_front();
      } else {
        connection = co_await with_timeout(open(), kConnectLimit, "connecting");
      }
      std::string failure;
      try {
        DohConnection* raw = connection.get();
        Deadline deadline(co_await asio::this_coro::executor, kQueryLimit, [raw] { raw->close(); });
        std::string answer;
        try {
          answer = co_await connection->post(body);
        } catch (const std::exception&) {
          if (deadline.expired()) throw CoreError("no answer in time");
          throw;
        }
        auto response = parse(answer);
        if (!response) throw CoreError("answer is not a DNS message");
        if (!answers_question(ours, *response)) throw CoreError("answer is for another question");
        if (connection->reusable() && idle_.size() < kKeptConnections) idle_.push_back(std::move(connection));
        co_return std::move(*response);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      // A kept connection may have been closed by the server while it waited: one more try on
      // a new one.
      if (fresh || attempt > 0) throw CoreError(failure);
    }
  }

 private:
  awaitable<std::unique_ptr<DohConnection>> open() {
    Destination to;
    if (is_address(server_.server)) {
      to = Destination::from_address(asio::ip::make_address(server_.server), server_.server_port);
    } else if (dependencies_.server_resolver != nullptr) {
      const auto addresses = co_await dependencies_.server_resolver->lookup(server_.server);
      to = Destination::from_address(addresses.front(), server_.server_port);
    } else {
      to = Destination::from_name(server_.server, server_.server_port);
    }
    std::unique_ptr<Stream> stream;
    if (dependencies_.detour != nullptr) {
      stream = co_await dependencies_.detour->connect(to);
    } else {
      stream = std::make_unique<transport::TcpStream>(co_await dependencies_.dialer->connect_tcp(to));
    }
    auto tls = co_await dependencies_.tls->connect(std::move(stream), server_.tls, server_.server);
    if (tls->alpn() == "h2") co_return std::make_unique<H2Connection>(std::move(tls), authority_, server_.path);
    co_return std::make_unique<Http1Connection>(std::move(tls), authority_, server_.path);
  }

  config::DnsServer server_;
  HttpsDependencies dependencies_;
  std::string authority_;
  std::deque<std::unique_ptr<DohConnection>> idle_;
};

}  // namespace

std::unique_ptr<Upstream> make_https_upstream(const config::DnsServer& server, HttpsDependencies dependencies) {
  return std::make_unique<HttpsUpstream>(server, dependencies);
}

}  // namespace pellix::core::dns
