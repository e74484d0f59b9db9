#pragma once
// Rule-set files for tests, shaped like what a hostile or careless mirror could
// serve: each with whether the reader must take it. Shared by the reader's
// tests and by the test that holds the desktop's updater and the core to the
// same answer on every one of them.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "srs/srs.h"

namespace pellix::srs::testing {

inline void put_varint(std::string& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(char(byte));
  } while (value != 0);
}

// A rule-set file around a hand-made stream.
inline std::string file_of(std::string_view plain, char version = 1) {
  uLongf size = compressBound(plain.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 9);
  out.resize(size);
  return std::string("SRS") + version + out;
}

// A header and a zlib stream of `mebibytes` MiB of zero bytes, made without
// holding them.
inline std::string zeros_file(int mebibytes) {
  z_stream z{};
  deflateInit(&z, 9);
  const std::string chunk(1 << 20, '\0');
  std::string out = "SRS\x01";
  char buffer[1 << 16];
  for (int i = 0; i <= mebibytes; ++i) {
    const bool last = i == mebibytes;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = last ? 0 : uInt(chunk.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

inline Rule plain_rule(std::vector<Item> items, bool invert = false) {
  return Rule{.items = std::move(items), .invert = invert};
}

inline Item strings(std::uint8_t type, std::vector<std::string> values) {
  return Item{.type = type, .values = std::move(values)};
}

inline AddressRange v4_range(std::array<std::uint8_t, 4> first, std::array<std::uint8_t, 4> last) {
  AddressRange r;
  r.size = 4;
  std::copy(first.begin(), first.end(), r.first.begin());
  std::copy(last.begin(), last.end(), r.last.begin());
  return r;
}

// One rule of every item type the format's versions 1 to 3 have, and logical
// rules of both modes.
inline RuleSet every_item_type() {
  RuleSet set;
  set.version = 3;
  set.rules.push_back(plain_rule({
      Item{.type = kQueryType, .numbers = {1, 28}},
      strings(kNetwork, {"tcp"}),
      Item{.type = kDomain,
           .domains = {{DomainEntry::Kind::exact, "exact.example"},
                       {DomainEntry::Kind::name_or_below, "cn"},
                       {DomainEntry::Kind::ends_with, ".below.example"}}},
      strings(kDomainKeyword, {"taobao"}),
      strings(kDomainRegex, {"^img[0-9]+\\.static\\.net$"}),
      Item{.type = kSourceIpCidr, .ranges = {v4_range({10, 0, 0, 0}, {10, 255, 255, 255})}},
      Item{.type = kIpCidr, .ranges = {v4_range({1, 0, 1, 0}, {1, 0, 1, 255})}},
      Item{.type = kSourcePort, .numbers = {5353}},
      strings(kSourcePortRange, {"1000:2000"}),
      Item{.type = kPort, .numbers = {443}},
      strings(kPortRange, {":100", "8000:"}),
      strings(kProcessName, {"curl"}),
      strings(kProcessPath, {"/usr/bin/curl"}),
      strings(kPackageName, {"com.example"}),
      strings(kWifiSsid, {"My WIFI"}),
      strings(kWifiBssid, {"00:00:00:00:00:00"}),
      strings(kProcessPathRegex, {"^/usr/bin/.+"}),
      Item{.type = kNetworkType, .numbers = {1}},
      Item{.type = kNetworkIsExpensive},
      Item{.type = kNetworkIsConstrained},
  }));
  Rule any{.logical = true, .any = true};
  any.rules = {plain_rule({strings(kDomainKeyword, {"a"})}), plain_rule({strings(kNetwork, {"udp"})}, true)};
  Rule all{.logical = true, .invert = true};
  all.rules = {any, plain_rule({Item{.type = kPort, .numbers = {53}}})};
  set.rules.push_back(all);
  return set;
}

struct HostileFile {
  const char* what;
  std::string bytes;
  bool accepted;                               // by `load`: read and compiled
  std::optional<ReadError::Kind> reader = {};  // how `read` alone refuses it
};

inline std::vector<HostileFile> hostile_rule_sets() {
  std::vector<HostileFile> out;
  constexpr auto kMalformed = ReadError::Kind::malformed;
  constexpr auto kUnsupported = ReadError::Kind::unsupported;
  auto add_plain = [&](const char* what, const std::string& plain, std::optional<ReadError::Kind> reader) {
    out.push_back({what, file_of(plain), !reader, reader});
  };

  // Patterns.
  out.push_back({"a pattern nested 20,000 groups deep",
                 write(RuleSet{.rules = {plain_rule({strings(
                                   kDomainRegex, {std::string(20000, '(') + "a" + std::string(20000, ')')})})}}),
                 false, kMalformed});
  out.push_back({"a catastrophic-backtracking pattern",
                 write(RuleSet{.rules = {plain_rule({strings(kDomainRegex, {"^(a|aa)+$"})})}}), true});
  out.push_back(
      {"a back-reference", write(RuleSet{.rules = {plain_rule({strings(kDomainRegex, {"(a)\\1"})})}}), false});
  out.push_back({"a repetition past RE2's bound",
                 write(RuleSet{.rules = {plain_rule({strings(kDomainRegex, {"((a{1000}){1000}){1000}"})})}}), false});

  // Counts that claim more than the stream holds or the limits allow.
  {
    std::string plain;
    put_varint(plain, std::uint64_t{1} << 62);
    add_plain("a rule count of 2^62", plain, kMalformed);
  }
  {
    std::string plain("\x01\x00\x03", 3);
    put_varint(plain, 4'000'000'000);
    plain += std::string(64, '\0');
    add_plain("a string count of four billion", plain, kMalformed);
  }
  {
    // 16 KiB of stream for five million empty strings: each would cost a string
    // object.
    std::string plain("\x01\x00\x03", 3);
    put_varint(plain, 5'000'000);
    plain.append(5'000'000, '\0');
    plain += std::string("\xff\x00", 2);
    add_plain("five million empty keywords", plain, kMalformed);
  }
  {
    std::string plain("\x01\x00\x06\x00", 4);
    for (int i = 0; i < 8; ++i) plain.push_back(i == 0 ? '\x7f' : '\xff');
    plain += std::string(40, '\x04');
    add_plain("an address set count of 2^63", plain, kMalformed);
  }
  {
    std::string plain("\x01\x00\x02\x00", 4);
    put_varint(plain, 1'000'000'000'000);
    add_plain("a domain matcher of a trillion words", plain, kMalformed);
  }
  {
    std::string plain("\x01\x00\x04\x01", 4);
    put_varint(plain, std::uint64_t{1} << 40);
    plain += "abc";
    add_plain("a pattern length of 2^40", plain, kMalformed);
  }
  out.push_back({"a zlib bomb of 80 MiB", zeros_file(80), false, kMalformed});

  // Nesting.
  {
    std::string plain;
    put_varint(plain, 1);
    for (int i = 0; i < 10'000; ++i) plain += std::string("\x01\x00\x01", 3);
    plain += std::string("\x00\x03\x01\x01x\xff\x00", 7);
    plain.append(10'000, '\0');
    add_plain("logical rules nested 10,000 deep", plain, kMalformed);
  }
  add_plain("an empty logical rule", std::string("\x01\x01\x00\x00\x00", 5), kMalformed);
  {
    Rule logical{.logical = true, .invert = true};
    logical.rules = {plain_rule({strings(kDomainKeyword, {"x"})}), plain_rule({Item{.type = kPort, .numbers = {1}}})};
    out.push_back({"a logical rule, inverted", write(RuleSet{.rules = {logical}}), true});
  }

  // Item types.
  add_plain("item type 85", std::string("\x01\x00\x55\x01\x01x\xff\x00", 8), kUnsupported);
  add_plain("an AdGuard domain item", std::string("\x01\x00\x10\x00\x00\x00\x00\xff\x00", 9), kUnsupported);
  out.push_back({"every item type of versions 1 to 3", write(every_item_type()), true});
  out.push_back({"an inverted process rule",
                 write(RuleSet{.rules = {plain_rule({strings(kProcessName, {"curl"})}, true)}}), true});
  out.push_back(
      {"a bad port range", write(RuleSet{.rules = {plain_rule({strings(kPortRange, {"2000:1000"})})}}), false});
  out.push_back(
      {"a domain matcher name of 300 bytes",
       write(RuleSet{.rules = {plain_rule(
                         {Item{.type = kDomain, .domains = {{DomainEntry::Kind::exact, std::string(300, 'a')}}}})}}),
       false, kMalformed});
  return out;
}

}  // namespace pellix::srs::testing
