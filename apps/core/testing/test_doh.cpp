#include "testing/test_doh.h"

#include <arpa/inet.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <map>

namespace pellix::core::testing {
namespace {

std::string peer_of(SSL* ssl) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(SSL_get_fd(ssl), reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
  }
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct H2Stream {
  DohRequest request;
  std::string answer;
  std::size_t sent = 0;
};

struct H2Session {
  SSL* ssl;
  DohTestServer* server;
  std::function<std::string(DohRequest)> answer;
  std::string peer;
  std::map<std::int32_t, H2Stream> streams;
};

nghttp2_nv nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

DohTestServer::DohTestServer(const TestCa& ca, Responder responder, std::vector<std::string> alpn)
    : DohTestServer(ca.server_certificate(), ca.server_key(), std::move(responder), std::move(alpn), "127.0.0.1", 0) {}

DohTestServer::DohTestServer(X509* certificate, EVP_PKEY* key, Responder responder, std::vector<std::string> alpn,
                             const std::string& listen, int port, std::function<void(const DohRequest&)> on_request)
    : responder_(std::move(responder)), on_request_(std::move(on_request)) {
  server_ = std::make_unique<TlsTestServer>(
      certificate, key, [this](SSL* ssl, const std::string& chosen) { serve(ssl, chosen); }, std::move(alpn), listen,
      port);
}

std::vector<DohRequest> DohTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string DohTestServer::answer(DohRequest request) {
  std::string reply;
  if (request.method == "POST" && lower(request.content_type) == "application/dns-message")
    reply = responder_(request.body);
  if (on_request_) on_request_(request);
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  return reply;
}

void DohTestServer::serve(SSL* ssl, const std::string& alpn) {
  const std::string peer = peer_of(ssl);
  if (alpn == "h2") {
    serve_h2(ssl, peer);
  } else {
    serve_http1(ssl, peer);
  }
}

void DohTestServer::serve_h2(SSL* ssl, const std::string& peer) {
  H2Session state{ssl, this, [this](DohRequest r) { return answer(std::move(r)); }, peer, {}};
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(
      callbacks, [](nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) -> ssize_t {
        auto* s = static_cast<H2Session*>(user);
        return ssl_write_all(s->ssl, data, length) ? static_cast<ssize_t>(length)
                                                   : static_cast<ssize_t>(NGHTTP2_ERR_CALLBACK_FAILURE);
      });
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) -> int {
        auto* s = static_cast<H2Session*>(user);
        if (frame->hd.type == NGHTTP2_HEADERS) {
          H2Stream& stream = s->streams[frame->hd.stream_id];
          stream.request.alpn = "h2";
          stream.request.peer = s->peer;
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks,
      [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
         const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) -> int {
        auto* s = static_cast<H2Session*>(user);
        const std::string n(reinterpret_cast<const char*>(name), name_length);
        const std::string v(reinterpret_cast<const char*>(value), value_length);
        DohRequest& r = s->streams[frame->hd.stream_id].request;
        if (n == ":method") r.method = v;
        if (n == ":path") r.path = v;
        if (n == ":authority") r.authority = v;
        if (n == "content-type") r.content_type = v;
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks,
      [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
         void* user) -> int {
        auto* s = static_cast<H2Session*>(user);
        s->streams[id].request.body.append(reinterpret_cast<const char*>(data), length);
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, [](nghttp2_session* session, const nghttp2_frame* frame, void* user) -> int {
        auto* s = static_cast<H2Session*>(user);
        const bool request_end = (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
                                 (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (!request_end) return 0;
        const std::int32_t id = frame->hd.stream_id;
        H2Stream& stream = s->streams[id];
        stream.answer = s->answer(stream.request);
        const bool ok = !stream.answer.empty();
        static const std::string status_ok = "200", status_error = "500", content_type = "application/dns-message";
        const std::string length = std::to_string(stream.answer.size());
        const std::string type_name = "content-type", length_name = "content-length", status_name = ":status";
        const nghttp2_nv headers[] = {nv(status_name, ok ? status_ok : status_error), nv(type_name, content_type),
                                      nv(length_name, length)};
        nghttp2_data_provider provider{};
        provider.read_callback = [](nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer, std::size_t size,
                                    std::uint32_t* flags, nghttp2_data_source*, void* user_data) -> ssize_t {
          auto* session_state = static_cast<H2Session*>(user_data);
          H2Stream& st = session_state->streams[stream_id];
          const std::size_t n = std::min(size, st.answer.size() - st.sent);
          std::copy_n(st.answer.data() + st.sent, n, buffer);
          st.sent += n;
          if (st.sent == st.answer.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
          return static_cast<ssize_t>(n);
        };
        nghttp2_submit_response(session, id, headers, std::size(headers), &provider);
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* user) -> int {
        static_cast<H2Session*>(user)->streams.erase(id);
        return 0;
      });
  nghttp2_session* session = nullptr;
  nghttp2_session_server_new(&session, callbacks, &state);
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  char buffer[16 * 1024];
  while (nghttp2_session_send(session) == 0) {
    if (nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0) break;
    std::size_t got = 0;
    if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) != 1) break;
    if (nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(buffer), got) < 0) break;
  }
  nghttp2_session_del(session);
}

void DohTestServer::serve_http1(SSL* ssl, const std::string& peer) {
  std::string buffered;
  char chunk[4096];
  const auto fill = [&]() {
    std::size_t got = 0;
    if (SSL_read_ex(ssl, chunk, sizeof chunk, &got) != 1) return false;
    buffered.append(chunk, got);
    return true;
  };
  for (;;) {
    std::size_t head_end;
    while ((head_end = buffered.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return;
    }
    const std::string head = buffered.substr(0, head_end);
    buffered.erase(0, head_end + 4);
    DohRequest request;
    request.alpn = "http/1.1";
    request.peer = peer;
    const std::size_t first_space = head.find(' ');
    const std::size_t second_space = head.find(' ', first_space + 1);
    request.method = head.substr(0, first_space);
    request.path = head.substr(first_space + 1, second_space - first_space - 1);
    std::size_t length = 0;
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
      const std::size_t end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
      at = end;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::stoul(value);
      if (name == "content-type") request.content_type = value;
      if (name == "host") request.authority = value;
    }
    while (buffered.size() < length) {
      if (!fill()) return;
    }
    request.body = buffered.substr(0, length);
    buffered.erase(0, length);
    const std::string reply = answer(std::move(request));
    const std::string response =
        (reply.empty() ? std::string("HTTP/1.1 500 Internal Server Error\r\n") : std::string("HTTP/1.1 200 OK\r\n")) +
        "Content-Type: application/dns-message\r\nContent-Length: " + std::to_string(reply.size()) + "\r\n\r\n" + reply;
    if (!ssl_write_all(ssl, response.data(), response.size())) return;
  }
}

}  // namespace pellix::core::testing
