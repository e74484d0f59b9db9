#include "dns/message.h"

#include <gtest/gtest.h>

#include <random>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace pellix::core::dns {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The byte tables are laid out as the wire is.
// clang-format off
// A query as dig sends it: "www.example.com" A, RD, AD, an OPT record of 1232 bytes with a
// cookie option.
const std::string kDigQuery = bytes({
    0x4a, 0x1f, 0x01, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,             // header
    0x03, 'w', 'w', 'w', 0x07, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0x03, 'c', 'o', 'm', 0x00,  // name
    0x00, 0x01, 0x00, 0x01,                                                             // A IN
    0x00, 0x00, 0x29, 0x04, 0xd0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c,                   // OPT, 1232
    0x00, 0x0a, 0x00, 0x08, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,             // cookie
});

// A resolver's answer to it: a CNAME to "edge.example.net" and two A records, every owner name
// compressed against the question or the CNAME's target, and the SOA of an authority section.
const std::string kResolverAnswer = bytes({
    0x4a, 0x1f, 0x81, 0x80, 0x00, 0x01, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00,
    0x03, 'w', 'w', 'w', 0x07, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0x03, 'c', 'o', 'm', 0x00,  // @12
    0x00, 0x01, 0x00, 0x01,
    // CNAME: owner -> @12, target "edge" + "example" + "net" (new labels) at @45
    0xc0, 0x0c, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x10, 0x00, 0x12,
    0x04, 'e', 'd', 'g', 'e', 0x07, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0x03, 'n', 'e', 't', 0x00,
    // A: owner -> @45 (the target)
    0xc0, 0x2d, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x04, 93, 184, 216, 34,
    0xc0, 0x2d, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x04, 93, 184, 216, 35,
    // SOA in authority: owner "example.net" -> @50, mname "ns" + @50, rname "admin" + @50
    0xc0, 0x32, 0x00, 0x06, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2c, 0x00, 0x21,
    0x02, 'n', 's', 0xc0, 0x32, 0x05, 'a', 'd', 'm', 'i', 'n', 0xc0, 0x32,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x1c, 0x20, 0x00, 0x00, 0x0e, 0x10, 0x00, 0x12, 0x75, 0x00,
    0x00, 0x00, 0x01, 0x2c,
});

// clang-format on

TEST(DnsMessage, ReadsAQueryAndAnAnswerWithCompressedNames) {
  const auto query = parse(kDigQuery);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->id, 0x4a1f);
  EXPECT_FALSE(query->response);
  EXPECT_TRUE(query->recursion_desired);
  EXPECT_TRUE(query->authentic_data);
  ASSERT_EQ(query->questions.size(), 1u);
  EXPECT_EQ(query->questions[0], (Question{"www.example.com", type::kA, kClassIn}));
  ASSERT_NE(query->opt(), nullptr);
  EXPECT_EQ(query->udp_size(), 1232u);
  EXPECT_EQ(query->opt()->data.size(), 12u);

  std::string why;
  const auto answer = parse(kResolverAnswer, &why);
  ASSERT_TRUE(answer) << why;
  EXPECT_TRUE(answer->response);
  EXPECT_TRUE(answer->recursion_available);
  ASSERT_EQ(answer->answers.size(), 3u);
  EXPECT_EQ(answer->answers[0].name, "www.example.com");
  EXPECT_EQ(answer->answers[0].target(), "edge.example.net");
  EXPECT_EQ(answer->answers[0].ttl, 3600u);
  EXPECT_EQ(answer->answers[1].name, "edge.example.net");
  EXPECT_EQ(answer->answers[1].address(), asio::ip::make_address("93.184.216.34"));
  EXPECT_EQ(answer->answers[2].address(), asio::ip::make_address("93.184.216.35"));
  ASSERT_EQ(answer->authorities.size(), 1u);
  // The SOA's names are kept written out in full: 3+"ns" .. and 20 bytes of numbers.
  const std::string full_soa =
      bytes({0x02, 'n', 's', 0x07, 'e',  'x', 'a', 'm', 'p', 'l', 'e', 0x03, 'n',  'e', 't', 0x00, 0x05, 'a',
             'd',  'm', 'i', 'n',  0x07, 'e', 'x', 'a', 'm', 'p', 'l', 'e',  0x03, 'n', 'e', 't',  0x00});
  EXPECT_EQ(answer->authorities[0].data.substr(0, full_soa.size()), full_soa);
  EXPECT_EQ(answer->authorities[0].data.size(), full_soa.size() + 20);
}

TEST(DnsMessage, WritesWhatItReadsAndCompresses) {
  for (const std::string& wire : {kDigQuery, kResolverAnswer}) {
    const auto message = parse(wire);
    ASSERT_TRUE(message);
    const std::string written = serialize(*message);
    EXPECT_EQ(parse(written), message);
  }
  // The query comes out byte for byte; a written answer compresses its owner names.
  EXPECT_EQ(serialize(*parse(kDigQuery)), kDigQuery);
  Message built = make_response(*parse(kDigQuery), rcode::kNoError);
  built.answers.push_back(Record::cname("www.example.com", "edge.example.net", 60));
  built.answers.push_back(Record::a("edge.example.net", asio::ip::make_address_v4("192.0.2.1"), 60));
  built.answers.push_back(Record::aaaa("edge.example.net", asio::ip::make_address_v6("2001:db8::1"), 60));
  const std::string wire = serialize(built);
  EXPECT_NE(wire.find(bytes({0xc0, 0x0c, 0x00, 0x05})), std::string::npos) << "CNAME owner points at the question";
  const auto back = parse(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, built);
  EXPECT_EQ(back->answers[2].address(), asio::ip::make_address("2001:db8::1"));
  EXPECT_EQ(back->rcode, rcode::kNoError);
  EXPECT_TRUE(back->response);
  EXPECT_EQ(back->id, 0x4a1f);
}

TEST(DnsMessage, RefusesMalformedMessages) {
  const std::string header = bytes({0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  const std::pair<const char*, std::string> cases[] = {
      {"shorter than a header", bytes({0x00, 0x01, 0x01})},
      {"question missing", header},
      {"pointer to itself", header + bytes({0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01})},
      {"pointer forwards", header + bytes({0xc0, 0x0e, 0x00, 0x00, 0x01, 0x00, 0x01})},
      {"pointer past the end", header + bytes({0xc0, 0xff})},
      {"label past the end", header + bytes({0x05, 'a', 'b'})},
      {"reserved label type", header + bytes({0x41, 'a', 0x00, 0x00, 0x01, 0x00, 0x01})},
      {"label holding a dot", header + bytes({0x03, 'a', '.', 'b', 0x00, 0x00, 0x01, 0x00, 0x01})},
  };
  for (const auto& [label, wire] : cases) {
    std::string why;
    EXPECT_FALSE(parse(wire, &why)) << label;
    EXPECT_FALSE(why.empty()) << label;
  }
  // A name of 128 one-letter labels is 257 bytes on the wire: over the limit.
  std::string long_name;
  for (int i = 0; i < 128; ++i) long_name += bytes({0x01, 'a'});
  EXPECT_FALSE(parse(header + long_name + bytes({0x00, 0x00, 0x01, 0x00, 0x01})));
  // A CNAME whose data length claims more than its name.
  std::string answer = kResolverAnswer;
  answer[44] = 0x13;
  EXPECT_FALSE(parse(answer));
}

TEST(DnsMessage, SurvivesEveryTruncationAndRandomBytes) {
  // Every prefix of real messages, each with bytes flipped, and random noise: the fuzz
  // harness's property (parse fails, or writes back to the same message) on a fixed sample.
  std::mt19937 random(20231);
  std::vector<std::string> inputs;
  for (const std::string& wire : {kDigQuery, kResolverAnswer}) {
    for (std::size_t n = 0; n <= wire.size(); ++n) inputs.push_back(wire.substr(0, n));
    for (int i = 0; i < 2000; ++i) {
      std::string mutated = wire;
      const int flips = 1 + static_cast<int>(random() % 4);
      for (int f = 0; f < flips; ++f) mutated[random() % mutated.size()] = static_cast<char>(random());
      inputs.push_back(mutated);
    }
  }
  for (int i = 0; i < 2000; ++i) {
    std::string noise(12 + random() % 200, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    noise[4] = 0;  // keep the counts small enough to matter
    noise[6] = 0;
    inputs.push_back(noise);
  }
  std::size_t parsed = 0;
  for (const std::string& input : inputs) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    if (parse(input)) ++parsed;
  }
  EXPECT_GT(parsed, 0u);
  // Only the whole messages among the prefixes parse.
  EXPECT_FALSE(parse(kResolverAnswer.substr(0, kResolverAnswer.size() - 1)));
}

TEST(DnsMessage, NormalizesNamesForComparison) {
  EXPECT_EQ(normalize_name("WWW.Example.COM."), "www.example.com");
  EXPECT_EQ(normalize_name("."), "");
  const Message query = make_query(7, "Example.COM", type::kAaaa);
  const auto back = parse(serialize(query));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->questions[0].name, "Example.COM") << "letter case kept as asked";
}

}  // namespace
}  // namespace pellix::core::dns
