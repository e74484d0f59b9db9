#include "transport/h2.h"

#include <nghttp2/nghttp2.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace pellix::core::transport {
namespace {

// Windows large enough that a fast path is not held back by WINDOW_UPDATE round trips.
constexpr std::int32_t kStreamWindow = 8 * 1024 * 1024;
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
// A writer waits while this much of its data is still waiting for the server's window.
constexpr std::size_t kMaxPending = 512 * 1024;

struct H2State : std::enable_shared_from_this<H2State> {
  H2State(Executor executor, std::unique_ptr<Stream> under_stream)
      : under(std::move(under_stream)), turn(executor), drained(executor) {
    turn.expires_at(asio::steady_timer::time_point::max());
    drained.expires_at(asio::steady_timer::time_point::max());
  }
  ~H2State() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  std::unique_ptr<Stream> under;
  nghttp2_session* session = nullptr;
  std::int32_t stream_id = -1;
  asio::steady_timer turn;     // wakes pumps waiting for their turn to write
  asio::steady_timer drained;  // wakes writers when pending data left
  bool pumping = false;
  std::string pending;  // request body not yet taken by nghttp2
  std::size_t pending_pos = 0;
  bool send_closed = false;
  std::string received;  // response body not yet read
  std::size_t received_pos = 0;
  int status = 0;
  bool stream_closed = false;
  std::uint32_t close_code = 0;
  bool broken = false;
  std::string error;

  void fail(std::string text) {
    if (!broken) error = std::move(text);
    broken = true;
    drained.cancel();
  }

  // Writes out all frames nghttp2 has ready, one pump at a time to keep them in order.
  awaitable<void> pump() {
    auto self = shared_from_this();
    while (pumping) {
      boost::system::error_code ignored;
      co_await turn.async_wait(asio::redirect_error(use_awaitable, ignored));
    }
    pumping = true;
    struct Release {
      H2State* state;
      ~Release() {
        state->pumping = false;
        state->turn.cancel();
      }
    } release{this};
    std::string out;
    for (;;) {
      out.clear();
      for (;;) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n < 0) {
          fail(std::string("http: ") + nghttp2_strerror(static_cast<int>(n)));
          throw CoreError(error);
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (out.size() >= 256 * 1024) break;
      }
      if (out.empty()) break;
      co_await under->write(asio::buffer(out));
    }
    if (pending_pos == pending.size() || broken) drained.cancel();
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* state = static_cast<H2State*>(user);
    const std::size_t left = state->pending.size() - state->pending_pos;
    if (left == 0) {
      state->pending.clear();
      state->pending_pos = 0;
      if (state->send_closed) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(length, left);
    std::memcpy(buffer, state->pending.data() + state->pending_pos, n);
    state->pending_pos += n;
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                       const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
    auto* state = static_cast<H2State*>(user);
    if (frame->hd.stream_id != state->stream_id || frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), name_length) == ":status") {
      int status = 0;
      for (std::size_t i = 0; i < value_length && i < 3; ++i) status = status * 10 + (value[i] - '0');
      state->status = status;
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                     std::size_t length, void* user) {
    auto* state = static_cast<H2State*>(user);
    if (stream_id == state->stream_id) state->received.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
    auto* state = static_cast<H2State*>(user);
    if (stream_id == state->stream_id) {
      state->stream_closed = true;
      state->close_code = error_code;
      state->drained.cancel();
    }
    return 0;
  }
};

// A named coroutine holding the state by value (a capturing lambda's captures would die with the
// closure before the detached coroutine runs).
awaitable<void> pump_detached(std::shared_ptr<H2State> state) {
  try {
    co_await state->pump();
  } catch (const std::exception&) {
    // The reader sees the broken session.
  }
}

class H2Stream : public Stream {
 public:
  explicit H2Stream(std::shared_ptr<H2State> state) : state_(std::move(state)) {}
  ~H2Stream() override { close(); }

  awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
    H2State& s = *state_;
    while (s.received_pos == s.received.size()) {
      if (s.broken) throw CoreError(s.error);
      if (s.status != 0 && s.status != 200) throw CoreError("http: the server answered " + std::to_string(s.status));
      if (s.stream_closed) {
        if (s.close_code != NGHTTP2_NO_ERROR) {
          throw CoreError(std::string("http: the server reset the stream (") + nghttp2_http2_strerror(s.close_code) +
                          ")");
        }
        co_return 0;
      }
      s.received.clear();
      s.received_pos = 0;
      char chunk[32 * 1024];
      const std::size_t n = co_await s.under->read_some(asio::buffer(chunk));
      if (n == 0) {
        if (s.stream_closed) continue;
        s.fail("http: the server closed the connection");
        continue;
      }
      const ssize_t used = nghttp2_session_mem_recv(s.session, reinterpret_cast<const std::uint8_t*>(chunk), n);
      if (used < 0) {
        s.fail(std::string("http: ") + nghttp2_strerror(static_cast<int>(used)));
        continue;
      }
      // Settings acknowledgements, window updates and whatever the server's new window lets out.
      co_await s.pump();
    }
    if (s.status != 200) throw CoreError("http: the server answered " + std::to_string(s.status));
    const std::size_t n = std::min(buffer.size(), s.received.size() - s.received_pos);
    std::memcpy(buffer.data(), s.received.data() + s.received_pos, n);
    s.received_pos += n;
    co_return n;
  }

  awaitable<void> write(asio::const_buffer buffer) override {
    H2State& s = *state_;
    if (s.broken) throw CoreError(s.error);
    if (s.stream_closed || s.send_closed) throw CoreError("http: the stream is closed for sending");
    if (s.pending_pos > 0 && s.pending_pos == s.pending.size()) {
      s.pending.clear();
      s.pending_pos = 0;
    }
    s.pending.append(static_cast<const char*>(buffer.data()), buffer.size());
    nghttp2_session_resume_data(s.session, s.stream_id);
    co_await s.pump();
    // Back-pressure: the server's window has not let the data out yet; the reader's pumps do
    // once its WINDOW_UPDATE arrives.
    while (s.pending.size() - s.pending_pos > kMaxPending && !s.broken && !s.stream_closed) {
      s.drained.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      co_await s.drained.async_wait(asio::redirect_error(use_awaitable, ignored));
    }
    if (s.broken) throw CoreError(s.error);
  }

  void shutdown_send() override {
    H2State& s = *state_;
    if (s.send_closed || s.broken) return;
    s.send_closed = true;
    nghttp2_session_resume_data(s.session, s.stream_id);
    asio::co_spawn(state_->turn.get_executor(), pump_detached(state_), asio::detached);
  }

  void close() override {
    state_->under->close();
    state_->drained.cancel();
  }

 private:
  std::shared_ptr<H2State> state_;
};

nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

H2Options h2_options(const config::HttpTransport& transport, std::string_view default_host) {
  H2Options options;
  for (const std::string& h : transport.host) {
    if (!h.empty()) options.hosts.push_back(h);
  }
  if (options.hosts.empty()) options.hosts.emplace_back(default_host);
  options.path = transport.path;
  if (options.path.empty() || options.path.front() != '/') options.path = "/" + options.path;
  return options;
}

awaitable<std::unique_ptr<Stream>> h2_connect(std::unique_ptr<Stream> under, H2Options options) {
  Executor executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<H2State>(executor, std::move(under));

  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw CoreError("http: out of memory");
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2State::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2State::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2State::on_stream_close);
  const int made = nghttp2_session_client_new(&state->session, callbacks, state.get());
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) throw CoreError("http: cannot start an HTTP/2 session");

  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                             {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(state->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(state->session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

  unsigned char pick = 0;
  RAND_bytes(&pick, 1);
  const std::string& authority = options.hosts[pick % options.hosts.size()];
  const nghttp2_nv headers[] = {header(":method", options.method), header(":scheme", "https"),
                                header(":authority", authority), header(":path", options.path)};
  nghttp2_data_provider body{};
  body.read_callback = &H2State::read_body;
  state->stream_id = nghttp2_submit_request(state->session, nullptr, headers, std::size(headers), &body, nullptr);
  if (state->stream_id < 0) throw CoreError("http: cannot send the request");
  co_await state->pump();
  co_return std::make_unique<H2Stream>(state);
}

}  // namespace pellix::core::transport
