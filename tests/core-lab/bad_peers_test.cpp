// The core in the test network on lines whose server fails: it answers garbage, closes at once,
// never answers, or its name does not resolve. Each failure costs only the connections through
// that server: the core stays up, says why in its log, and other traffic keeps flowing, also
// while a connection hangs on the silent server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_lab.h"

namespace pellix::core::lab {
namespace {

using ::testing::HasSubstr;

// A Shadowsocks line to the lab's server that fails its clients `how`, or to a name that does
// not resolve.
Json failing_line(const std::string& how) {
  const Lab& lab = Lab::current();
  Json line = shadowsocks_line("aes-128-gcm");
  Json& proxy = line["outbounds"][0];
  if (how == "unresolvable") {
    proxy["server"] = "nowhere.lab.test";
  } else {
    proxy["server"] = lab.text(Pointer("/misbehaving/address"));
    proxy["server_port"] = lab.number(Pointer("/misbehaving/" + how));
  }
  return line;
}

TEST(BadPeers, AFailingServerCostsOnlyItsOwnConnections) {
  const Lab& lab = Lab::current();
  Builder builder;
  const std::string foreign = page(lab.text(Pointer("/origin/address")));
  const std::string direct = page(lab.text(Pointer("/private/address")));
  for (const std::string how : {"garbage", "closes", "silent", "unresolvable"}) {
    RunningCore core(builder.build(failing_line(how)), builder.home.path() / how);
    // Up when the interface is there and a private address answers through it, directly.
    ASSERT_TRUE(
        netlab::eventually([&] { return interface_exists() && fetch(direct, 2s) == lab.client_address(); }, 15s, 100ms))
        << how << ": the core never came up; its log:\n"
        << core.log();

    // One request through the failing server, held open while other traffic goes on.
    netlab::Process hanging({"curl", "-sS", "--noproxy", "*", "-m", "6", foreign},
                            builder.home.path() / (how + ".curl"));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(fetch(direct), lab.client_address()) << how << ": direct traffic beside the failing line";
      EXPECT_EQ(dig(lab.text(Pointer("/dns/address")), lab.text(Pointer("/domestic/name")), "A"),
                lab.text(Pointer("/domestic/address")))
          << how << ": DNS for domestic names beside the failing line";
    }
    const std::optional<int> ended = hanging.wait_for(15s);
    ASSERT_TRUE(ended) << how;
    EXPECT_NE(*ended, 0) << how << ": a page came through a server that cannot carry it: " << hanging.log();
    EXPECT_EQ(fetch(foreign, 3s), std::nullopt) << how;

    EXPECT_TRUE(core.process().running()) << how << ": the core ended; its log:\n" << core.log();
    EXPECT_THAT(core.log(), HasSubstr(lab.text(Pointer("/origin/address")) + ":80"))
        << how << ": the failed connection is in the log";
    EXPECT_TRUE(core.stop()) << how;
  }
}

}  // namespace
}  // namespace pellix::core::lab
