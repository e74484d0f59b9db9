// The test network's peers as plain clients see them, without our core: the origin, DNS, DNS
// over HTTPS with the lab's CA, and every ss-server through Debian's own ss-local and
// ss-tunnel. The core's tests judge it against these answers, so they must hold first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_lab.h"

namespace pellix::core::lab {
namespace {

using ::testing::HasSubstr;

TEST(LabPeers, TheOriginAndTheResolversAnswerTheClientDirectly) {
  const Lab& lab = Lab::current();
  const std::string client = lab.client_address();
  EXPECT_EQ(fetch(page(lab.text(Pointer("/origin/address")))), client);
  EXPECT_EQ(fetch(page(lab.text(Pointer("/origin/address6")))), lab.text(Pointer("/client_address6")));
  EXPECT_EQ(fetch("http://" + lab.text(Pointer("/domestic/name")) + "/"), client) << "names through the lab's DNS";
  EXPECT_EQ(udp_whoami(lab.text(Pointer("/origin/address"))), client);

  const std::string dns = lab.text(Pointer("/dns/address"));
  const std::string whoami = lab.text(Pointer("/dns/whoami"));
  EXPECT_EQ(dig(dns, whoami, "TXT"), "\"dns " + client + "\"");
  EXPECT_EQ(dig(dns, whoami, "TXT", /*tcp=*/true), "\"dns " + client + "\"");
  EXPECT_EQ(dig(dns, "nowhere.lab.test", "A"), "") << "NXDOMAIN";

  // RFC 8484 POST (and GET from the lab's own endpoint), verified against the lab's CA under
  // each certificate name, on HTTP/2 when the lab runs the HTTP/2 endpoint.
  const bool http2 = lab.json().at("doh").value("http2", false);
  const std::string query = "AAABAAABAAAAAAAABm9yaWdpbgNsYWIEdGVzdAAAAQAB";  // origin.lab.test A, id 0
  for (const std::string& name : {lab.text(Pointer("/doh/tls_name")), lab.text(Pointer("/doh/domestic_name"))}) {
    const std::string url = "https://" + name + "/dns-query";
    if (!http2) {
      const netlab::Output get = netlab::run({"curl", "-sS", "--cacert", lab.ca_file(), "-o", "/dev/null", "-w",
                                              "%{http_code} %{content_type}", url + "?dns=" + query});
      EXPECT_EQ(get.out, "200 application/dns-message") << name << get.err;
    }
    const netlab::Output post =
        netlab::run({"sh", "-c",
                     "printf '\\0\\0\\1\\0\\0\\1\\0\\0\\0\\0\\0\\0\\6origin\\3lab\\4test\\0\\0\\1\\0\\1' | "
                     "curl -sS --cacert '" +
                         lab.ca_file() +
                         "' -H 'content-type: application/dns-message' "
                         "-w '\\n%{http_version}' --data-binary @- '" +
                         url + "' | od -An -tu1 | tr -s ' \\n' ' '"});
    EXPECT_THAT(post.out, HasSubstr("0 4 11 64 7 1")) << name << ": the A record of the answer; " << post.err;
    // The last byte before curl's line feed and the version digits: "2" is 50, "1.1" ends in 49.
    EXPECT_THAT(post.out, HasSubstr(http2 ? " 10 50 " : " 10 49 46 49 ")) << name << ": the HTTP version";
  }
  EXPECT_THAT(test_support::read_file(lab.text(Pointer("/doh/log"))), HasSubstr(client + " origin.lab.test A"));
}

TEST(LabPeers, EveryShadowsocksServerCarriesTcpAndUdpForDebiansClient) {
  const Lab& lab = Lab::current();
  const std::string origin = lab.text(Pointer("/origin/address"));
  int port = 1080;
  for (const nlohmann::json& server : lab.json().at("shadowsocks")) {
    const std::string method = server.at("method");
    const std::vector<std::string> common = {"-s", server.at("address"),
                                             "-p", std::to_string(server.at("port").get<int>()),
                                             "-k", server.at("password"),
                                             "-m", method,
                                             "-b", "127.0.0.1"};
    const std::string socks = std::to_string(port++), udp = std::to_string(port++);
    std::vector<std::string> local = {"ss-local", "-l", socks};
    local.insert(local.end(), common.begin(), common.end());
    std::vector<std::string> tunnel = {
        "ss-tunnel", "-u", "-l", udp, "-L", origin + ":" + std::to_string(lab.number(Pointer("/udp_whoami/port")))};
    tunnel.insert(tunnel.end(), common.begin(), common.end());
    netlab::Process ss_local(local, lab.dir() / ("ss-local-" + method + ".log"));
    netlab::Process ss_tunnel(tunnel, lab.dir() / ("ss-tunnel-" + method + ".log"));

    std::optional<std::string> seen;
    EXPECT_TRUE(netlab::eventually([&] {
      seen = trim(netlab::run({"curl", "-sS", "-m", "3", "--socks5-hostname", "127.0.0.1:" + socks, page(origin)}).out);
      return lab.is_server_side(*seen);
    })) << method
        << ": the origin saw " << seen.value_or("nothing");
    std::optional<std::string> answered;
    EXPECT_TRUE(netlab::eventually([&] {
      answered = udp_whoami_at("127.0.0.1", udp);
      return answered && lab.is_server_side(*answered);
    })) << method
        << ": UDP " << answered.value_or("(no answer)");
  }
}

}  // namespace
}  // namespace pellix::core::lab
