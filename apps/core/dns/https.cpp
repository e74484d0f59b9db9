// DNS over HTTPS (RFC 8484): each query is one POST of application/dns-message with id 0, over
// HTTP/2 when the server's ALPN chooses "h2" and HTTP/1.1 otherwise. Connections are kept for
// the next query; one that the server closed meanwhile is replaced once.
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <deque>
#include <map>

#include "common/log.h"
#include "common/text.h"
#include "common/timeout.h"
#include "dns/upstream.h"
#include "transport/http_head.h"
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
  // Whether it carries several requests at once (HTTP/2) rather than one after the other.
  virtual bool shared() const = 0;
  virtual void close() = 0;
};

bool dns_message_type(std::string_view content_type) {
  return iequals(trim(content_type.substr(0, content_type.find(';'))), "application/dns-message");
}

void check_answer(int status, const std::string& content_type) {
  if (status != 200) throw CoreError(fmt::format("server answered HTTP status {}", status));
  if (!dns_message_type(content_type)) {
    throw CoreError(fmt::format("server answered with content type \"{}\"", content_type.substr(0, 64)));
  }
}

// ---- HTTP/2 ----------------------------------------------------------------------------------

// One HTTP/2 connection carries the queries of every asker at once, each on its own stream.
// One asker at a time reads from the connection for all of them (and one writes); the others
// wait for a signal that something changed, then look whether their answer is there.
class H2Connection final : public DohConnection {
 public:
  H2Connection(Executor executor, std::unique_ptr<Stream> stream, std::string authority, std::string path)
      : stream_(std::move(stream)), authority_(std::move(authority)), path_(std::move(path)), changed_(executor) {
    changed_.expires_at(asio::steady_timer::time_point::max());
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
    if (broken_) throw CoreError("connection closed");
    auto request = std::make_shared<Request>();
    request->body = body;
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
    provider.source.ptr = request.get();
    provider.read_callback = &H2Connection::read_body;
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &provider, nullptr);
    if (id < 0) throw CoreError(std::string("HTTP/2: ") + nghttp2_strerror(id));
    requests_.emplace(id, request);
    // An asker that leaves before its answer (a time limit) resets its stream; the request
    // stays until the stream is closed, since the session may still read its body.
    struct Forget {
      H2Connection* self;
      std::int32_t id;
      ~Forget() {
        const auto it = self->requests_.find(id);
        if (it == self->requests_.end()) return;
        if (it->second->closed) {
          self->requests_.erase(it);
        } else {
          it->second->abandoned = true;
          nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        }
      }
    } forget{this, id};

    co_await send_pending();
    char buffer[16 * 1024];
    while (!request->closed) {
      if (broken_) throw CoreError(failure_.empty() ? "connection closed" : failure_);
      if (reading_) {
        boost::system::error_code ignored;
        co_await changed_.async_wait(asio::redirect_error(use_awaitable, ignored));
        continue;
      }
      reading_ = true;
      std::string failure;
      try {
        if (nghttp2_session_want_read(session_) == 0) throw CoreError("HTTP/2 session ended by the server");
        const std::size_t n = co_await stream_->read_some(asio::buffer(buffer));
        if (n == 0) throw CoreError("server closed the connection before the answer");
        const ssize_t used = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buffer), n);
        if (used < 0) throw CoreError(std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(used)));
      } catch (const std::exception& e) {
        failure = e.what();
      }
      reading_ = false;
      if (!failure.empty()) {
        broken_ = true;
        failure_ = failure;
      }
      changed_.cancel();  // every waiter looks again; one of them reads next
      if (!failure.empty()) throw CoreError(failure);
      co_await send_pending();  // window updates, settings acknowledgements
    }
    if (request->too_long) throw CoreError("answer longer than a DNS message");
    if (request->error_code != NGHTTP2_NO_ERROR) {
      throw CoreError(
          fmt::format("HTTP/2 stream reset by the server ({})", nghttp2_http2_strerror(request->error_code)));
    }
    check_answer(request->status, request->content_type);
    co_return std::move(request->answer);
  }

  bool reusable() const override { return !goaway_ && !broken_ && nghttp2_session_want_read(session_) != 0; }
  bool shared() const override { return true; }
  void close() override {
    broken_ = true;
    stream_->close();
    changed_.cancel();
  }

 private:
  struct Request {
    std::string body;
    std::size_t sent = 0;
    int status = 0;
    std::string content_type;
    std::string answer;
    bool closed = false;
    bool abandoned = false;
    bool too_long = false;
    std::uint32_t error_code = NGHTTP2_NO_ERROR;
  };

  static nghttp2_nv header(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  }

  Request* request_of(std::int32_t id) {
    const auto it = requests_.find(id);
    return it == requests_.end() ? nullptr : it->second.get();
  }

  // Writes what the session has queued. A writer already at work takes along what is queued
  // meanwhile, so a second one has nothing to do.
  awaitable<void> send_pending() {
    if (sending_) co_return;
    sending_ = true;
    struct Release {
      bool& flag;
      ~Release() { flag = false; }
    } release{sending_};
    for (;;) {
      std::string out;
      for (;;) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) throw CoreError(std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(n)));
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (out.empty()) break;
      co_await stream_->write(asio::buffer(out));
    }
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* r = static_cast<Request*>(source->ptr);
    const std::size_t n = std::min(length, r->body.size() - r->sent);
    std::copy_n(r->body.data() + r->sent, n, buffer);
    r->sent += n;
    if (r->sent == r->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                       const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
    Request* r = static_cast<H2Connection*>(user)->request_of(frame->hd.stream_id);
    if (r == nullptr) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), name_length);
    const std::string_view v(reinterpret_cast<const char*>(value), value_length);
    if (n == ":status") {
      int status = 0;
      for (char c : v) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : -1000;
      r->status = status;
    } else if (n == "content-type") {
      r->content_type.assign(v);
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                     std::size_t length, void* user) {
    Request* r = static_cast<H2Connection*>(user)->request_of(stream_id);
    if (r == nullptr) return 0;
    if (r->answer.size() + length > kMaxBody) {
      r->too_long = true;
      return 0;
    }
    r->answer.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    Request* r = self->request_of(stream_id);
    if (r != nullptr) {
      r->closed = true;
      r->error_code = error_code;
      if (r->abandoned) self->requests_.erase(stream_id);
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
  std::map<std::int32_t, std::shared_ptr<Request>> requests_;
  asio::steady_timer changed_;
  bool reading_ = false;
  bool sending_ = false;
  bool goaway_ = false;
  bool broken_ = false;
  std::string failure_;
};

// ---- HTTP/1.1 --------------------------------------------------------------------------------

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

    // The head: "HTTP/1.1 200 OK" and its fields.
    std::optional<transport::HttpHead> head;
    for (;;) {
      auto parsed = transport::parse_http_head(buffered_, transport::HttpHeadKind::response, kMaxHead);
      if (!parsed) throw CoreError(parsed.error().too_long ? "HTTP answer head too long" : "not an HTTP answer");
      if (*parsed) {
        head = std::move(*parsed);
        break;
      }
      if (!co_await fill()) throw CoreError("server closed the connection before the answer");
    }
    buffered_.erase(0, head->size);
    const int status = static_cast<int>(head->status);
    std::string content_type;
    std::optional<std::size_t> content_length;
    bool chunked = false;
    keep_alive_ = head->version == 11;
    for (const transport::HttpField& field : head->fields) {
      const std::string name = ascii_lower(field.name);
      const std::string_view value = field.value;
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
        chunked = ascii_lower(value).find("chunked") != std::string::npos;
      } else if (name == "connection") {
        if (ascii_lower(value).find("close") != std::string::npos) keep_alive_ = false;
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
  bool shared() const override { return false; }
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
  HttpsUpstream(Executor executor, const config::DnsServer& server, HttpsDependencies dependencies)
      : server_(server), dependencies_(dependencies), executor_(executor), opened_(executor) {
    opened_.expires_at(asio::steady_timer::time_point::max());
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
      // An HTTP/2 connection in use, a kept HTTP/1.1 one, or a new one. While the first
      // connection is being opened (and its protocol is not known yet), others wait for it
      // rather than open their own.
      std::shared_ptr<DohConnection> connection;
      bool fresh = false;
      for (;;) {
        if (shared_ && shared_->reusable()) {
          connection = shared_;
        } else if (!idle_.empty()) {
          connection = std::move(idle_.front());
          idle_.pop_front();
        } else if (opening_ && !known_http1_) {
          boost::system::error_code ignored;
          co_await opened_.async_wait(asio::redirect_error(use_awaitable, ignored));
          continue;
        }
        break;
      }
      std::string failure;
      if (!connection) {
        fresh = true;
        opening_ = true;
        try {
          connection = co_await with_timeout(open(), kConnectLimit, "connecting");
        } catch (const std::exception& e) {
          failure = e.what();
        }
        opening_ = false;
        opened_.cancel();
        if (!connection) throw CoreError(failure);
        if (connection->shared()) {
          shared_ = connection;
        } else {
          known_http1_ = true;
        }
      }
      try {
        DohConnection* raw = connection.get();
        Deadline deadline(executor_, kQueryLimit, [raw] { raw->close(); });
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
        if (!connection->shared() && connection->reusable() && idle_.size() < kKeptConnections) {
          idle_.push_back(std::move(connection));
        }
        co_return std::move(*response);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (connection && shared_ == connection && !connection->reusable()) shared_.reset();
      // A kept connection may have been closed by the server while it waited: one more try on
      // a new one.
      if (fresh || attempt > 0) throw CoreError(failure);
    }
  }

 private:
  awaitable<std::shared_ptr<DohConnection>> open() {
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
    if (tls->alpn() == "h2") {
      co_return std::make_shared<H2Connection>(executor_, std::move(tls), authority_, server_.path);
    }
    co_return std::make_shared<Http1Connection>(std::move(tls), authority_, server_.path);
  }

  config::DnsServer server_;
  HttpsDependencies dependencies_;
  Executor executor_;
  std::string authority_;
  std::shared_ptr<DohConnection> shared_;
  std::deque<std::shared_ptr<DohConnection>> idle_;
  bool opening_ = false;
  bool known_http1_ = false;
  asio::steady_timer opened_;
};

}  // namespace

std::unique_ptr<Upstream> make_https_upstream(Executor executor, const config::DnsServer& server,
                                              HttpsDependencies dependencies) {
  return std::make_unique<HttpsUpstream>(std::move(executor), server, dependencies);
}

}  // namespace pellix::core::dns
