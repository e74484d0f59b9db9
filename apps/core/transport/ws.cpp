#include "transport/ws.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "common/text.h"
#include "transport/http_head.h"

namespace pellix::core::transport {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kMaxHandshake = 16 * 1024;
// Larger frames from the server are refused: a peer cannot make us hold more than this.
constexpr std::uint64_t kMaxFrame = 16 * 1024 * 1024;
// The most one read of the stream underneath takes.
constexpr std::size_t kReadSize = 64 * 1024;

enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw CoreError("ws: no random bytes");
  }
  return out;
}

// XORs `n` bytes with the 4-byte mask, eight bytes at a step (the mask repeats every 4 bytes,
// so the 8-byte word is the mask twice; memcpy keeps the loads and stores unaligned-safe).
void mask_in_place(char* data, std::size_t n, const unsigned char (&mask)[4]) {
  unsigned char twice[8];
  std::memcpy(twice, mask, 4);
  std::memcpy(twice + 4, mask, 4);
  std::uint64_t word_mask;
  std::memcpy(&word_mask, twice, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= word_mask;
    std::memcpy(data + i, &word, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ mask[i & 3]);
}

// One writer at a time on the stream underneath: data frames and the reader's pongs interleave
// only at frame boundaries.
class WriteTurn {
 public:
  explicit WriteTurn(Executor executor) : wake_(executor) { wake_.expires_at(asio::steady_timer::time_point::max()); }
  awaitable<void> acquire() {
    while (busy_) {
      boost::system::error_code ignored;
      co_await wake_.async_wait(asio::redirect_error(use_awaitable, ignored));
    }
    busy_ = true;
  }
  void release() {
    busy_ = false;
    wake_.cancel();
  }

 private:
  asio::steady_timer wake_;
  bool busy_ = false;
};

class WsStream : public Stream {
 public:
  WsStream(Executor executor, std::unique_ptr<Stream> under, WsOptions options)
      : under_(std::move(under)), options_(std::move(options)), turn_(executor), upgrade_sent_(executor) {
    upgrade_sent_.expires_at(asio::steady_timer::time_point::max());
  }

  // Sends the upgrade request now (no early data) and reads the answer.
  awaitable<void> upgrade_now() {
    co_await send_upgrade({});
    co_await read_upgrade_answer();
  }

  awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
    if (!answer_read_) {
      // Nobody wrote first: upgrade without early data.
      if (state_ == Upgrade::none) co_await send_upgrade({});
      while (state_ != Upgrade::sent) {
        boost::system::error_code ignored;
        co_await upgrade_sent_.async_wait(asio::redirect_error(use_awaitable, ignored));
      }
      co_await read_upgrade_answer();
    }
    while (payload_left_ == 0 || in_pos_ == in_.size()) {
      if (eof_) co_return 0;
      if (payload_left_ == 0) {
        const bool more = co_await next_data_frame();
        if (!more) co_return 0;
        continue;
      }
      co_await fill(1);
    }
    // Every data frame already read goes in one call, not a frame a call: servers send small
    // frames (a few KiB each), and the relay above pays a write for each read it gets.
    auto* out = static_cast<char*>(buffer.data());
    std::size_t n = 0;
    for (;;) {
      const std::size_t part = std::min({buffer.size() - n, payload_left_, in_.size() - in_pos_});
      unmask_copy(out + n, part);
      payload_left_ -= part;
      n += part;
      if (n == buffer.size() || in_pos_ == in_.size()) break;
      if (payload_left_ == 0 && !next_buffered_data_frame()) break;
    }
    co_return n;
  }

  awaitable<void> write(asio::const_buffer buffer) override {
    std::string_view data(static_cast<const char*>(buffer.data()), buffer.size());
    if (state_ == Upgrade::none) {
      const std::size_t early = std::min(data.size(), options_.max_early_data);
      co_await send_upgrade(data.substr(0, early));
      data.remove_prefix(early);
    }
    while (state_ != Upgrade::sent) {
      boost::system::error_code ignored;
      co_await upgrade_sent_.async_wait(asio::redirect_error(use_awaitable, ignored));
    }
    if (data.empty()) co_return;
    co_await send_frame(kBinary, data);
  }

  void shutdown_send() override {
    // WebSocket has no half-close; a close frame would end both directions, so the stream
    // stays open until the peer or close() ends it.
  }

  void close() override { under_->close(); }

 private:
  enum class Upgrade : std::uint8_t { none, sending, sent };

  awaitable<void> send_upgrade(std::string_view early) {
    state_ = Upgrade::sending;
    key_ = base64(random_bytes(16));
    std::string request = "GET " + options_.path + " HTTP/1.1\r\nHost: " + options_.host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key_ +
                          "\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& [name, value] : options_.headers) request += name + ": " + value + "\r\n";
    if (!early.empty()) request += options_.early_data_header + ": " + base64_url(early) + "\r\n";
    request += "\r\n";
    co_await turn_.acquire();
    struct Release {
      WriteTurn& turn;
      ~Release() { turn.release(); }
    } release{turn_};
    co_await under_->write(asio::buffer(request));
    state_ = Upgrade::sent;
    upgrade_sent_.cancel();
  }

  awaitable<void> read_upgrade_answer() {
    // The status line as far as it reaches into the first 64 bytes, for the error.
    const auto status_line = [this] {
      return std::string(std::string_view(in_).substr(0, in_.find("\r\n")).substr(0, 64));
    };
    std::optional<HttpHead> head;
    for (;;) {
      auto parsed = parse_http_head(in_, HttpHeadKind::response, kMaxHandshake);
      if (parsed && *parsed) {
        head = std::move(*parsed);
        break;
      }
      if (!parsed && parsed.error().too_long) throw CoreError("ws: the server's answer to the upgrade is too long");
      if (!parsed) throw CoreError("ws: the server refused the upgrade: " + status_line());
      const bool more = co_await fill_raw();
      if (!more) throw CoreError("ws: the server closed the connection before the upgrade");
    }
    if (head->status != 101) throw CoreError("ws: the server refused the upgrade: " + status_line());
    const std::string accept(head->field("Sec-WebSocket-Accept").value_or(""));
    const std::string expected_input = key_ + std::string(kAcceptGuid);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(expected_input.data()), expected_input.size(), digest);
    if (accept != base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest))) {
      throw CoreError("ws: the server's Sec-WebSocket-Accept does not match");
    }
    in_.erase(0, head->size);
    in_pos_ = 0;
    answer_read_ = true;
  }

  awaitable<void> send_frame(std::uint8_t opcode, std::string_view payload) {
    std::string frame;
    frame.reserve(payload.size() + 14);
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xFFFF) {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xFF);
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xFF);
    }
    unsigned char mask[4];
    if (RAND_bytes(mask, 4) != 1) throw CoreError("ws: no random bytes");
    frame.append(reinterpret_cast<const char*>(mask), 4);
    const std::size_t at = frame.size();
    frame.append(payload);
    mask_in_place(frame.data() + at, payload.size(), mask);
    co_await turn_.acquire();
    struct Release {
      WriteTurn& turn;
      ~Release() { turn.release(); }
    } release{turn_};
    co_await under_->write(asio::buffer(frame));
  }

  // Appends what the stream underneath has; false at its end.
  awaitable<bool> fill_raw() {
    if (in_pos_ > 0 && in_pos_ == in_.size()) {
      in_.clear();
      in_pos_ = 0;
    }
    const std::size_t have = in_.size();
    // Room for the read without filling it first: the read overwrites it.
    in_.resize_and_overwrite(have + kReadSize, [](char*, std::size_t n) { return n; });
    const std::size_t got = co_await under_->read_some(asio::buffer(in_.data() + have, kReadSize));
    in_.resize(have + got);
    co_return got > 0;
  }

  // At least `n` unread bytes, or CoreError at the end of the stream.
  awaitable<void> fill(std::size_t n) {
    while (in_.size() - in_pos_ < n) {
      if (in_pos_ > 0) {
        in_.erase(0, in_pos_);
        in_pos_ = 0;
      }
      const bool more = co_await fill_raw();
      if (!more) throw CoreError("ws: the server ended the connection inside a frame");
    }
  }

  struct FrameHeader {
    bool fin = true;
    std::uint8_t opcode = 0;
    bool masked = false;
    unsigned char mask[4] = {};
    std::uint64_t length = 0;
    std::size_t size = 0;  // of the header itself
  };

  // The frame header at the read position when it is read in whole; otherwise nullopt, with
  // `need` the bytes the header takes (as far as the bytes read so far tell).
  std::optional<FrameHeader> buffered_header(std::size_t& need) const {
    const std::size_t have = in_.size() - in_pos_;
    need = 2;
    if (have < 2) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(in_.data() + in_pos_);
    FrameHeader header;
    header.fin = (h[0] & 0x80) != 0;
    header.opcode = h[0] & 0x0F;
    header.masked = (h[1] & 0x80) != 0;
    const unsigned short_length = h[1] & 0x7F;
    need = 2 + (short_length == 126 ? 2 : short_length == 127 ? 8 : 0) + (header.masked ? 4 : 0);
    if (have < need) return std::nullopt;
    header.size = need;
    header.length = short_length;
    if (short_length == 126) header.length = static_cast<std::uint64_t>(h[2]) << 8 | h[3];
    if (short_length == 127) {
      header.length = 0;
      for (int i = 0; i < 8; ++i) header.length = header.length << 8 | h[2 + i];
    }
    if (header.length > kMaxFrame) throw CoreError("ws: the server sent a frame over 16 MiB");
    if (header.masked) std::memcpy(header.mask, h + need - 4, 4);
    return header;
  }

  static bool is_data(std::uint8_t opcode) { return opcode == kBinary || opcode == kText || opcode == kContinuation; }

  // Moves past the header to the frame's payload.
  void begin_frame(const FrameHeader& header) {
    mask_on_ = header.masked;
    std::memcpy(mask_, header.mask, 4);
    mask_pos_ = 0;
    in_pos_ += header.size;
    payload_left_ = is_data(header.opcode) ? static_cast<std::size_t>(header.length) : 0;
  }

  // Starts the next data frame with payload when its header is read already; false (nothing
  // consumed but empty data frames) when it is not, or a control frame comes first, which the
  // next read_some handles.
  bool next_buffered_data_frame() {
    for (;;) {
      std::size_t need = 0;
      const std::optional<FrameHeader> header = buffered_header(need);
      if (!header || !is_data(header->opcode)) return false;
      begin_frame(*header);
      if (payload_left_ > 0) return true;
    }
  }

  // Reads frame headers until a data frame with payload starts (answering pings on the way);
  // false after a close frame.
  awaitable<bool> next_data_frame() {
    for (;;) {
      if (in_.size() == in_pos_) {
        const bool more = co_await fill_raw();
        if (!more) {
          eof_ = true;
          co_return false;
        }
      }
      std::size_t need = 0;
      const std::optional<FrameHeader> header = buffered_header(need);
      if (!header) {
        co_await fill(need);
        continue;
      }
      const std::uint8_t opcode = header->opcode;
      const std::uint64_t length = header->length;
      // A control frame stands alone and is small (RFC 6455 section 5.5): one that claims to be
      // continued, or is long, is a broken or hostile peer, never data.
      if (opcode >= 8 && !header->fin) throw CoreError("ws: the server sent a fragmented control frame");
      if (opcode >= 8 && length > 125) throw CoreError("ws: the server sent an oversized control frame");
      begin_frame(*header);
      if (is_data(header->opcode)) {
        if (payload_left_ > 0) co_return true;
        continue;
      }
      co_await fill(static_cast<std::size_t>(length));
      std::string body(static_cast<std::size_t>(length), '\0');
      payload_left_ = body.size();
      unmask_copy(body.data(), body.size());
      payload_left_ = 0;
      if (opcode == kPing) {
        co_await send_frame(kPong, body);
      } else if (opcode == kClose) {
        eof_ = true;
        try {
          co_await send_frame(kClose, body.substr(0, std::min<std::size_t>(body.size(), 2)));
        } catch (const std::exception&) {
          // The peer may have gone already; the stream ends either way.
        }
        co_return false;
      } else if (opcode != kPong) {
        throw CoreError("ws: the server sent an unknown frame type");
      }
    }
  }

  void unmask_copy(char* out, std::size_t n) {
    std::memcpy(out, in_.data() + in_pos_, n);
    if (mask_on_) {
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(out[i] ^ mask_[(mask_pos_ + i) & 3]);
      mask_pos_ += n;
    }
    in_pos_ += n;
  }

  std::unique_ptr<Stream> under_;
  WsOptions options_;
  WriteTurn turn_;
  asio::steady_timer upgrade_sent_;
  Upgrade state_ = Upgrade::none;
  bool answer_read_ = false;
  bool eof_ = false;
  std::string key_;
  std::string in_;
  std::size_t in_pos_ = 0;
  std::size_t payload_left_ = 0;
  bool mask_on_ = false;
  unsigned char mask_[4] = {};
  std::size_t mask_pos_ = 0;
};

}  // namespace

std::pair<std::string, std::size_t> split_early_data(std::string_view path) {
  const std::size_t question = path.find('?');
  if (question == std::string_view::npos) return {std::string(path), 0};
  std::string kept(path.substr(0, question));
  std::string query;
  std::size_t early = 0;
  std::string_view rest = path.substr(question + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.starts_with("ed=")) {
      std::size_t n = 0;
      const std::string_view digits = part.substr(3);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        early = n;
        continue;
      }
    }
    if (!query.empty()) query += '&';
    query += part;
  }
  if (!query.empty()) kept += "?" + query;
  return {kept, early};
}

WsOptions ws_options(const config::WsTransport& transport, std::string_view default_host) {
  WsOptions options;
  auto [kept, early] = split_early_data(transport.path.empty() ? "/" : transport.path);
  options.path = kept.empty() || kept.front() != '/' ? "/" + kept : kept;
  options.max_early_data = early;
  options.host = std::string(default_host);
  auto clean = [](const std::string& text) {
    if (text.find_first_of("\r\n") != std::string::npos) throw CoreError("ws: a header holds a line break");
    return text;
  };
  options.path = clean(options.path);
  for (const auto& [name, value] : transport.headers) {
    if (iequals(name, "host")) {
      options.host = clean(value);
    } else {
      options.headers.emplace_back(clean(name), clean(value));
    }
  }
  return options;
}

awaitable<std::unique_ptr<Stream>> ws_connect(std::unique_ptr<Stream> under, WsOptions options) {
  Executor executor = co_await asio::this_coro::executor;
  const bool deferred = options.max_early_data > 0;
  auto stream = std::make_unique<WsStream>(executor, std::move(under), std::move(options));
  if (!deferred) co_await stream->upgrade_now();
  co_return stream;
}

}  // namespace pellix::core::transport
