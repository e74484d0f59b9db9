#pragma once
// DNS messages in wire form (RFC 1035 section 4, EDNS(0) of RFC 6891 carried as an OPT
// record). Parsing never trusts a length or a pointer: every read is bounds-checked, name
// compression pointers must point backwards, and names are limited to 255 bytes. Records
// whose data hold names (CNAME, NS, PTR, MX, SOA) keep them decompressed, so any record can be
// written into another message as it is.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Only the address types: the codec has no I/O, and the fuzz harness builds it with a clang
// whose coroutine support the rest of the core's Asio use needs no part of.
#include <boost/asio/ip/address.hpp>

namespace pellix::core {
namespace asio = boost::asio;
}

namespace pellix::core::dns {

namespace type {
inline constexpr std::uint16_t kA = 1;
inline constexpr std::uint16_t kNs = 2;
inline constexpr std::uint16_t kCname = 5;
inline constexpr std::uint16_t kSoa = 6;
inline constexpr std::uint16_t kPtr = 12;
inline constexpr std::uint16_t kMx = 15;
inline constexpr std::uint16_t kAaaa = 28;
inline constexpr std::uint16_t kOpt = 41;
}  // namespace type

inline constexpr std::uint16_t kClassIn = 1;

namespace rcode {
inline constexpr std::uint8_t kNoError = 0;
inline constexpr std::uint8_t kFormErr = 1;
inline constexpr std::uint8_t kServFail = 2;
inline constexpr std::uint8_t kNxDomain = 3;
inline constexpr std::uint8_t kNotImp = 4;
inline constexpr std::uint8_t kRefused = 5;
}  // namespace rcode

struct Question {
  std::string name;  // dotted, no trailing dot, letter case as received; "" is the root
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  bool operator==(const Question&) const = default;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // OPT: the sender's UDP payload size
  std::uint32_t ttl = 0;           // OPT: extended rcode, version and flags
  std::string data;                // the record's data, names in it uncompressed

  // The address of an A or AAAA record; nullopt for other records or a bad length.
  std::optional<asio::ip::address> address() const;
  // The target of a CNAME (or NS, PTR) record.
  std::optional<std::string> target() const;

  static Record a(std::string name, const asio::ip::address_v4& address, std::uint32_t ttl);
  static Record aaaa(std::string name, const asio::ip::address_v6& address, std::uint32_t ttl);
  static Record cname(std::string name, std::string_view target, std::uint32_t ttl);
  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  bool response = false;  // QR
  std::uint8_t opcode = 0;
  bool authoritative = false;        // AA
  bool truncated = false;            // TC
  bool recursion_desired = false;    // RD
  bool recursion_available = false;  // RA
  bool authentic_data = false;       // AD
  bool checking_disabled = false;    // CD
  std::uint8_t rcode = 0;            // the header's four bits
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;  // the OPT record stays here, as received

  // The OPT record, if any.
  const Record* opt() const;
  // The UDP payload size the sender accepts: its OPT's, at least 512.
  std::size_t udp_size() const;
  bool operator==(const Message&) const = default;
};

// Parses one message. nullopt when it is not a well-formed message (the reason in `error`).
std::optional<Message> parse(std::string_view wire, std::string* error = nullptr);
// Reads only the header's id and flags (for an answer to a message that does not parse).
std::optional<Message> parse_header(std::string_view wire);
// Writes the message, compressing owner and question names.
std::string serialize(const Message& message);

// Lower case, no trailing dot: the form names are compared in.
std::string normalize_name(std::string_view name);
// A response to `query` with its id, question, RD and CD, the given rcode and no records.
Message make_response(const Message& query, std::uint8_t rcode);
// A query for one question with RD set.
Message make_query(std::uint16_t id, std::string_view name, std::uint16_t type);

}  // namespace pellix::core::dns
