#include "dns/message.h"

#include <algorithm>
#include <map>

#include "common/text.h"

namespace pellix::core::dns {
namespace {

constexpr std::size_t kMaxName = 255;  // wire length, RFC 1035 section 2.3.4

class Reader {
 public:
  explicit Reader(std::string_view wire) : wire_(wire) {}

  bool u8(std::uint8_t& v) {
    if (at_ + 1 > wire_.size()) return fail("message ends early");
    v = static_cast<std::uint8_t>(wire_[at_++]);
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (at_ + 2 > wire_.size()) return fail("message ends early");
    v = static_cast<std::uint16_t>(byte(at_) << 8 | byte(at_ + 1));
    at_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t high = 0, low = 0;
    if (!u16(high) || !u16(low)) return false;
    v = static_cast<std::uint32_t>(high) << 16 | low;
    return true;
  }
  bool bytes(std::size_t n, std::string_view& out) {
    if (n > wire_.size() - at_) return fail("record data longer than the message");
    out = wire_.substr(at_, n);
    at_ += n;
    return true;
  }

  // A name at the current position; the position moves past its first form (label run up to
  // the first pointer). `dotted` gets the text form, `uncompressed` the wire form without
  // pointers.
  bool name(std::string& dotted, std::string* uncompressed = nullptr) {
    dotted.clear();
    if (uncompressed != nullptr) uncompressed->clear();
    std::size_t wire_length = 1;  // the root's zero byte
    std::size_t position = at_;
    bool jumped = false;
    std::size_t lowest = at_;  // pointers must go strictly backwards, so no loop can form
    for (;;) {
      if (position >= wire_.size()) return fail("name runs past the message");
      const std::uint8_t length = byte(position);
      if ((length & 0xC0) == 0xC0) {
        if (position + 1 >= wire_.size()) return fail("name runs past the message");
        const std::size_t target = (length & 0x3F) << 8 | byte(position + 1);
        if (target >= lowest) return fail("name compression pointer does not point backwards");
        if (!jumped) at_ = position + 2;
        jumped = true;
        lowest = target;
        position = target;
        continue;
      }
      if ((length & 0xC0) != 0) return fail("unknown label type");
      if (length == 0) {
        if (!jumped) at_ = position + 1;
        if (uncompressed != nullptr) uncompressed->push_back('\0');
        return true;
      }
      if (position + 1 + length > wire_.size()) return fail("name runs past the message");
      wire_length += 1 + length;
      if (wire_length > kMaxName) return fail("name longer than 255 bytes");
      const std::string_view label = wire_.substr(position + 1, length);
      // A dot inside a label cannot be told apart from a separator in the text form.
      if (label.find('.') != std::string_view::npos) return fail("label holds a dot");
      if (!dotted.empty()) dotted += '.';
      dotted.append(label);
      if (uncompressed != nullptr) uncompressed->append(wire_.substr(position, 1 + length));
      position += 1 + length;
    }
  }

  std::size_t at() const { return at_; }
  void seek(std::size_t at) { at_ = at; }
  const std::string& error() const { return error_; }
  bool fail(const char* why) {
    if (error_.empty()) error_ = why;
    return false;
  }

 private:
  std::uint8_t byte(std::size_t i) const { return static_cast<std::uint8_t>(wire_[i]); }
  std::string_view wire_;
  std::size_t at_ = 0;
  std::string error_;
};

// The record's data with the names it holds written out in full.
bool read_data(Reader& reader, std::uint16_t record_type, std::uint16_t length, std::string& data) {
  const std::size_t start = reader.at();
  const std::size_t end = start + length;
  std::string dotted, name;
  data.clear();
  switch (record_type) {
    case type::kCname:
    case type::kNs:
    case type::kPtr:
      if (!reader.name(dotted, &name)) return false;
      data = name;
      break;
    case type::kMx: {
      std::string_view preference;
      if (!reader.bytes(2, preference) || !reader.name(dotted, &name)) return false;
      data.append(preference);
      data += name;
      break;
    }
    case type::kSoa: {
      std::string second;
      std::string_view numbers;
      if (!reader.name(dotted, &name) || !reader.name(dotted, &second) || !reader.bytes(20, numbers)) return false;
      data = name + second;
      data.append(numbers);
      break;
    }
    default: {
      std::string_view raw;
      if (!reader.bytes(length, raw)) return false;
      data.assign(raw);
      return true;
    }
  }
  if (reader.at() != end) return reader.fail("record data length does not match its contents");
  return true;
}

bool read_records(Reader& reader, std::uint16_t count, std::vector<Record>& out) {
  out.reserve(std::min<std::uint16_t>(count, 64));
  for (std::uint16_t i = 0; i < count; ++i) {
    Record record;
    std::uint16_t length = 0;
    if (!reader.name(record.name) || !reader.u16(record.type) || !reader.u16(record.klass) || !reader.u32(record.ttl) ||
        !reader.u16(length)) {
      return false;
    }
    if (!read_data(reader, record.type, length, record.data)) return false;
    out.push_back(std::move(record));
  }
  return true;
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

// Names as labels; a name too long or with an empty or oversized label is cut to what fits
// (the codec never writes a malformed name).
std::vector<std::string_view> labels_of(std::string_view name) {
  std::vector<std::string_view> labels;
  std::size_t total = 1;
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (label.empty()) continue;
    if (label.size() > 63) label = label.substr(0, 63);
    if (total + 1 + label.size() > kMaxName) break;
    total += 1 + label.size();
    labels.push_back(label);
  }
  return labels;
}

class Writer {
 public:
  void name(std::string_view dotted) {
    const std::vector<std::string_view> labels = labels_of(dotted);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      std::string suffix;
      for (std::size_t j = i; j < labels.size(); ++j) {
        if (j > i) suffix += '.';
        suffix.append(labels[j]);
      }
      // Exact matches only: a pointer to a name in other letter case would change the case
      // the reader sees (and some clients check the case of their question).
      const auto known = offsets_.find(suffix);
      if (known != offsets_.end()) {
        put16(out_, static_cast<std::uint16_t>(0xC000 | known->second));
        return;
      }
      if (out_.size() < 0x4000) offsets_.emplace(std::move(suffix), out_.size());
      out_.push_back(static_cast<char>(labels[i].size()));
      out_.append(labels[i]);
    }
    out_.push_back('\0');
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
  std::map<std::string, std::size_t> offsets_;
};

std::string wire_name(std::string_view dotted) {
  std::string out;
  for (std::string_view label : labels_of(dotted)) {
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
  }
  out.push_back('\0');
  return out;
}

}  // namespace

std::optional<asio::ip::address> Record::address() const {
  if (type == type::kA && data.size() == 4) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy(data.begin(), data.end(), bytes.begin());
    return asio::ip::address(asio::ip::address_v4(bytes));
  }
  if (type == type::kAaaa && data.size() == 16) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy(data.begin(), data.end(), bytes.begin());
    return asio::ip::address(asio::ip::address_v6(bytes));
  }
  return std::nullopt;
}

std::optional<std::string> Record::target() const {
  if (type != type::kCname && type != type::kNs && type != type::kPtr) return std::nullopt;
  Reader reader(data);
  std::string dotted;
  if (!reader.name(dotted) || reader.at() != data.size()) return std::nullopt;
  return dotted;
}

Record Record::a(std::string name, const asio::ip::address_v4& address, std::uint32_t ttl) {
  const auto bytes = address.to_bytes();
  return Record{std::move(name), type::kA, kClassIn, ttl, std::string(bytes.begin(), bytes.end())};
}

Record Record::aaaa(std::string name, const asio::ip::address_v6& address, std::uint32_t ttl) {
  const auto bytes = address.to_bytes();
  return Record{std::move(name), type::kAaaa, kClassIn, ttl, std::string(bytes.begin(), bytes.end())};
}

Record Record::cname(std::string name, std::string_view target, std::uint32_t ttl) {
  return Record{std::move(name), type::kCname, kClassIn, ttl, wire_name(target)};
}

const Record* Message::opt() const {
  for (const Record& record : additionals) {
    if (record.type == type::kOpt) return &record;
  }
  return nullptr;
}

std::size_t Message::udp_size() const {
  const Record* record = opt();
  return record == nullptr ? 512 : std::max<std::size_t>(512, record->klass);
}

std::optional<Message> parse_header(std::string_view wire) {
  Reader reader(wire);
  Message message;
  std::uint16_t flags = 0;
  if (!reader.u16(message.id) || !reader.u16(flags)) return std::nullopt;
  message.response = (flags & 0x8000) != 0;
  message.opcode = static_cast<std::uint8_t>(flags >> 11 & 0x0F);
  message.authoritative = (flags & 0x0400) != 0;
  message.truncated = (flags & 0x0200) != 0;
  message.recursion_desired = (flags & 0x0100) != 0;
  message.recursion_available = (flags & 0x0080) != 0;
  message.authentic_data = (flags & 0x0020) != 0;
  message.checking_disabled = (flags & 0x0010) != 0;
  message.rcode = static_cast<std::uint8_t>(flags & 0x0F);
  return message;
}

std::optional<Message> parse(std::string_view wire, std::string* error) {
  const auto failed = [&](const std::string& why) -> std::optional<Message> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  if (wire.size() < 12) return failed("shorter than a header");
  std::optional<Message> message = parse_header(wire);
  Reader reader(wire);
  reader.seek(4);
  std::uint16_t counts[4] = {};
  for (std::uint16_t& count : counts) reader.u16(count);
  message->questions.reserve(std::min<std::uint16_t>(counts[0], 16));
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    Question question;
    if (!reader.name(question.name) || !reader.u16(question.type) || !reader.u16(question.klass)) {
      return failed(reader.error());
    }
    message->questions.push_back(std::move(question));
  }
  if (!read_records(reader, counts[1], message->answers) || !read_records(reader, counts[2], message->authorities) ||
      !read_records(reader, counts[3], message->additionals)) {
    return failed(reader.error());
  }
  for (const Record& record : message->additionals) {
    if (record.type == type::kOpt && !record.name.empty()) return failed("OPT record not owned by the root");
  }
  return message;
}

std::string serialize(const Message& message) {
  Writer writer;
  std::string& out = writer.out();
  put16(out, message.id);
  std::uint16_t flags = 0;
  if (message.response) flags |= 0x8000;
  flags |= static_cast<std::uint16_t>((message.opcode & 0x0F) << 11);
  if (message.authoritative) flags |= 0x0400;
  if (message.truncated) flags |= 0x0200;
  if (message.recursion_desired) flags |= 0x0100;
  if (message.recursion_available) flags |= 0x0080;
  if (message.authentic_data) flags |= 0x0020;
  if (message.checking_disabled) flags |= 0x0010;
  flags |= message.rcode & 0x0F;
  put16(out, flags);
  const auto count = [](std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF)); };
  put16(out, count(message.questions.size()));
  put16(out, count(message.answers.size()));
  put16(out, count(message.authorities.size()));
  put16(out, count(message.additionals.size()));
  for (const Question& question : message.questions) {
    writer.name(question.name);
    put16(out, question.type);
    put16(out, question.klass);
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const Record& record : *section) {
      writer.name(record.name);
      put16(out, record.type);
      put16(out, record.klass);
      put32(out, record.ttl);
      const std::size_t length = std::min<std::size_t>(record.data.size(), 0xFFFF);
      put16(out, static_cast<std::uint16_t>(length));
      out.append(record.data, 0, length);
    }
  }
  return std::move(out);
}

std::string normalize_name(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return ascii_lower(name);
}

Message make_response(const Message& query, std::uint8_t code) {
  Message response;
  response.id = query.id;
  response.response = true;
  response.opcode = query.opcode;
  response.recursion_desired = query.recursion_desired;
  response.recursion_available = true;
  response.checking_disabled = query.checking_disabled;
  response.rcode = code;
  response.questions = query.questions;
  return response;
}

Message make_query(std::uint16_t id, std::string_view name, std::uint16_t record_type) {
  Message query;
  query.id = id;
  query.recursion_desired = true;
  query.questions.push_back(Question{std::string(name), record_type, kClassIn});
  return query;
}

}  // namespace pellix::core::dns
