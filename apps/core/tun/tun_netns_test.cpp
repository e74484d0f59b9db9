// The TUN inbound in the test network (tests/netlab): the harness runs the TUN in the client
// namespace, where netlab.py runs this test, and answers with the address it sees in the server
// namespace behind the veth pair. Nothing is routed out of them; netlab.py builds a network for
// each test and removes it, with every process still in it, afterwards. Runs as root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netlab.h"

namespace {

using namespace std::chrono_literals;

const std::string kHarness = PELLIX_TUN_HARNESS;

struct Result {
  int status = -1;
  std::string output;
};

// Runs a shell command (the test's own fixed commands only) and collects stdout and stderr.
Result sh(const std::string& command) {
  Result r;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) r.output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A background process started in a namespace, ended (SIGKILL) when the object goes.
class Process {
 public:
  Process(const std::string& netns, const std::vector<std::string>& args, const std::string& log) : log_(log) {
    std::vector<std::string> argv = {"ip", "netns", "exec", netns};
    argv.insert(argv.end(), args.begin(), args.end());
    ::unlink(log.c_str());  // a log of an earlier process must not answer wait_for
    pid_ = ::fork();
    if (pid_ == 0) {
      std::FILE* out = std::fopen(log.c_str(), "w");
      if (!out) _exit(127);
      ::dup2(fileno(out), 1);
      ::dup2(fileno(out), 2);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execvp(raw[0], raw.data());  // `ip netns exec` execs the program: the pid stays the harness's
      _exit(127);
    }
  }
  ~Process() { kill(SIGKILL); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits for `text` in the log; false when the process ended or time ran out first.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(text) != std::string::npos) return true;
      if (!running()) return log().find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string log() const { return read_file(log_); }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Sends the signal and reaps the process; returns its exit status.
  int kill(int signal) {
    if (pid_ > 0) {
      ::kill(pid_, signal);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
    return status_;
  }
  int wait_exit(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return running() ? kill(SIGKILL) : status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string log_;
};

const char* const kTunV4 = "172.19.0.1/30";
const char* const kTunV6 = "fdfe:dcba:9876::1/126";
// The lab's addresses (SetUp checks them against its description).
const char* const kServer4 = "11.64.7.1";  // the origin, behind the server namespace's end of the veth
const char* const kServer6 = "2602:f9f3:64:7::1";
const char* const kLan4 = "11.64.0.1";  // the server namespace's end of the veth itself
const char* const kClient4 = "11.64.0.2";
const char* const kClient6 = "2602:f9f3:64::2";
const char* const kLink = "lab0";  // the client's end of the veth

class TunNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const pellix::netlab::Lab& lab = pellix::netlab::Lab::current();
    client_ = lab.text("/client_ns"_json_pointer);
    server_ = lab.text("/server_ns"_json_pointer);
    spare_ = lab.text("/spare_ns"_json_pointer);
    dir_ = lab.dir().string();
    ASSERT_EQ(lab.text("/origin/address"_json_pointer), kServer4);
    ASSERT_EQ(lab.text("/origin/address6"_json_pointer), kServer6);
    ASSERT_EQ(lab.server_address(), kLan4);
    ASSERT_EQ(lab.client_address(), kClient4);
    ASSERT_EQ(lab.text("/client_address6"_json_pointer), kClient6);
    server_process_ =
        std::make_unique<Process>(server_, std::vector<std::string>{kHarness, "serve", "8080"}, dir_ + "/serve.log");
    ASSERT_TRUE(server_process_->wait_for("serving"));
  }

  // The namespaces and whatever still runs in them go with the lab.
  void TearDown() override { server_process_.reset(); }

  std::unique_ptr<Process> start_tun(std::vector<std::string> extra, const std::string& log_name) {
    std::vector<std::string> args = {kHarness, "tun",       "--name", "pxtun0", "--address",
                                     kTunV4,   "--address", kTunV6,   "--mtu",  "1400"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(client_, args, dir_ + "/" + log_name);
  }

  // Runs a harness client command in the client namespace.
  Result client(const std::string& arguments) {
    return sh("timeout 20 ip netns exec " + client_ + " " + kHarness + " " + arguments);
  }
  std::string in_client(const std::string& ip_arguments) { return sh("ip -n " + client_ + " " + ip_arguments).output; }

  // The rules of both families, as `ip rule` prints them.
  std::string rules() { return in_client("-4 rule show") + in_client("-6 rule show"); }
  std::string main_routes() { return in_client("-4 route show table main") + in_client("-6 route show table main"); }

  std::string client_, server_, spare_, dir_;
  std::unique_ptr<Process> server_process_;
};

TEST_F(TunNamespaceTest, AutoRouteCarriesEveryProgramsTrafficAndAnswersDns) {
  auto tun = start_tun({"--auto-route", "--dns-answer", "203.0.113.77"}, "tun.log");
  ASSERT_TRUE(tun->wait_for("ready")) << tun->log();

  // Our table and rules: marked sockets to main, local networks first, everything else ours.
  const std::string r = rules();
  for (const char* rule :
       {"9000:\tfrom all fwmark 0x2023 lookup main proto 223",
        "9001:\tfrom all lookup main suppress_prefixlength 0 proto 223", "9002:\tfrom all lookup 2023 proto 223"}) {
    EXPECT_EQ(count(r, rule), 2) << rule << "\n" << r;  // once per family
  }
  EXPECT_NE(in_client("-4 route show table 2023").find("default dev pxtun0"), std::string::npos);
  EXPECT_NE(in_client("-6 route show table 2023").find("default dev pxtun0"), std::string::npos);
  EXPECT_NE(in_client("link show pxtun0").find("mtu 1400"), std::string::npos);

  struct Case {
    std::string command;
    std::string expected;  // what the server saw or the DNS answer
    std::string via_tun;   // the line the harness logs for the flow; empty: must not go through it
  };
  const std::vector<Case> cases = {
      {std::string("ask-tcp ") + kServer4 + " 8080", kClient4, std::string("stream 172.19.0.1:")},
      {std::string("ask-tcp ") + kServer6 + " 8080", kClient6, std::string("[") + kServer6 + "]:8080"},
      {std::string("ask-udp ") + kServer4 + " 8080", kClient4, std::string("packet 172.19.0.1:")},
      {std::string("ask-udp ") + kServer6 + " 8080", kClient6, std::string("packet fdfe:dcba:9876::1:")},
      // The name in the first bytes reaches the dispatcher.
      {std::string("ask-tcp ") + kServer4 + " 8080 http:origin.example", "Host: origin.example",
       "domain=origin.example"},
      // DNS to any address, either transport, either family: answered by the core.
      {"dns-udp 203.0.113.9 example.com", "203.0.113.77", "203.0.113.9:53"},
      {"dns-tcp 203.0.113.10 example.com", "203.0.113.77\n203.0.113.77", "203.0.113.10:53"},
      {"dns-udp 2001:db8:53::1 example.com", "203.0.113.77", "[2001:db8:53::1]:53"},
      {"dns-tcp 2001:db8:53::2 example.com", "203.0.113.77", "[2001:db8:53::2]:53"},
      // Echo on the TUN's link: the kernel answers its own address, the stack the other.
      {"ping 172.19.0.1", "echo reply", ""},
      {"ping 172.19.0.2", "echo reply", ""},
      {"ping fdfe:dcba:9876::2", "echo reply", ""},
      // The local network is still reached directly.
      {std::string("ask-tcp ") + kLan4 + " 8080", kClient4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Result got = client(c.command);
    EXPECT_EQ(got.status, 0) << got.output;
    EXPECT_NE(got.output.find(c.expected), std::string::npos) << got.output;
    if (!c.via_tun.empty()) {
      EXPECT_NE(tun->log().find(c.via_tun), std::string::npos) << tun->log();
    }
  }
  EXPECT_EQ(tun->log().find(std::string(" ") + kLan4 + ":8080"), std::string::npos) << tun->log();

  // The TUN's own link is not carried out (the outbound's socket would come back into the TUN,
  // endlessly), but DNS to it is answered like DNS to anywhere.
  for (const char* own_link : {"172.19.0.2", "fdfe:dcba:9876::2"}) {
    SCOPED_TRACE(own_link);
    EXPECT_NE(client(std::string("ask-tcp ") + own_link + " 8080").status, 0);
    EXPECT_NE(client(std::string("ask-udp ") + own_link + " 8080").status, 0);
    const Result udp = client(std::string("dns-udp ") + own_link + " example.com");
    EXPECT_NE(udp.output.find("203.0.113.77"), std::string::npos) << udp.output;
    const Result tcp = client(std::string("dns-tcp ") + own_link + " example.com");
    EXPECT_NE(tcp.output.find("203.0.113.77"), std::string::npos) << tcp.output;
  }
  EXPECT_EQ(tun->log().find("172.19.0.2:8080"), std::string::npos) << tun->log();
  EXPECT_EQ(tun->log().find("fdfe:dcba:9876::2]:8080"), std::string::npos) << tun->log();
  EXPECT_TRUE(tun->running());
  // A large reply through the translation in both directions.
  const Result echoed = client(std::string("ask-tcp ") + kServer4 + " 8080 " + std::string(60000, 'y'));  // echoed back
  EXPECT_EQ(echoed.status, 0);
  EXPECT_EQ(count(echoed.output, "y"), 60000);
}

TEST_F(TunNamespaceTest, AFloodOfConnectionsLosesNone) {
  auto tun = start_tun({"--auto-route"}, "tun.log");
  ASSERT_TRUE(tun->wait_for("ready")) << tun->log();
  for (const char* server : {kServer4, kServer6}) {
    const Result flood = client(std::string("flood ") + server + " 8080 1000");
    EXPECT_EQ(flood.status, 0) << server << ": " << flood.output;
    EXPECT_NE(flood.output.find("whole 1000 "), std::string::npos) << flood.output;
  }
  EXPECT_TRUE(tun->running());
}

TEST_F(TunNamespaceTest, StrictRouteLeavesNoOtherWayOut) {
  auto tun = start_tun({"--auto-route", "--strict-route", "--dns-answer", "203.0.113.77"}, "tun.log");
  ASSERT_TRUE(tun->wait_for("ready")) << tun->log();
  EXPECT_EQ(rules().find("suppress_prefixlength"), std::string::npos) << rules();

  // The local network, and the system's resolver on it, go through the TUN as well.
  const Result tcp = client(std::string("ask-tcp ") + kLan4 + " 8080");
  EXPECT_EQ(tcp.status, 0) << tcp.output;
  EXPECT_NE(tun->log().find(std::string(" ") + kLan4 + ":8080"), std::string::npos) << tun->log();
  const Result udp = client(std::string("ask-udp ") + kLan4 + " 8080");
  EXPECT_EQ(udp.status, 0) << udp.output;
  EXPECT_NE(tun->log().find(std::string("packet 172.19.0.1:")), std::string::npos);
  // The lab's resolver listens there: the hijack's answer shows the query never reached it.
  const Result dns = client(std::string("dns-udp ") + kLan4 + " example.com");
  EXPECT_EQ(dns.status, 0) << dns.output;
  EXPECT_NE(dns.output.find("203.0.113.77"), std::string::npos);
}

TEST_F(TunNamespaceTest, StrictRouteHoldsAFamilyTheTunHasNoAddressFor) {
  auto tun = std::make_unique<Process>(client_,
                                       std::vector<std::string>{kHarness, "tun", "--name", "pxtun0", "--address",
                                                                kTunV4, "--auto-route", "--strict-route"},
                                       dir_ + "/tun.log");
  ASSERT_TRUE(tun->wait_for("ready")) << tun->log();
  EXPECT_NE(in_client("-6 route show table 2023").find("default dev pxtun0"), std::string::npos);
  // IPv6 neither leaves by the veth nor is carried.
  EXPECT_NE(client(std::string("ask-tcp ") + kServer6 + " 8080").status, 0);
  EXPECT_EQ(tun->log().find(kServer6), std::string::npos);
  const Result v4 = client(std::string("ask-tcp ") + kServer4 + " 8080");
  EXPECT_EQ(v4.status, 0) << v4.output;
}

TEST_F(TunNamespaceTest, KillLeavesTheNetworkAsItWasAndARestartCleansUp) {
  const std::string rules_before = rules();
  const std::string routes_before = main_routes();
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict_route" : "auto_route");
    std::vector<std::string> flags = {"--auto-route"};
    if (strict) flags.push_back("--strict-route");
    auto first = start_tun(flags, "first.log");
    ASSERT_TRUE(first->wait_for("ready")) << first->log();
    first->kill(SIGKILL);

    // The device and its routes are gone; the rules left behind change nothing.
    EXPECT_NE(sh("ip -n " + client_ + " link show pxtun0").status, 0);
    EXPECT_EQ(main_routes(), routes_before);
    EXPECT_EQ(in_client("-4 route show table 2023"), "");
    EXPECT_EQ(in_client("-6 route show table 2023"), "");
    for (const auto& [server, seen] : {std::pair{kServer4, kClient4}, std::pair{kServer6, kClient6}}) {
      const Result direct = client(std::string("ask-tcp ") + server + " 8080");
      EXPECT_EQ(direct.status, 0) << direct.output;
      EXPECT_NE(direct.output.find(seen), std::string::npos) << direct.output;
    }
    const Result udp = client(std::string("ask-udp ") + kLan4 + " 8080");
    EXPECT_EQ(udp.status, 0) << udp.output;

    // A new start removes what the first left and installs one set of rules.
    auto second = start_tun(flags, "second.log");
    ASSERT_TRUE(second->wait_for("ready")) << second->log();
    EXPECT_NE(second->log().find("removed"), std::string::npos) << second->log();
    EXPECT_EQ(count(rules(), "proto 223"), strict ? 4 : 6) << rules();
    const Result through = client(std::string("ask-tcp ") + kServer4 + " 8080");
    EXPECT_EQ(through.status, 0) << through.output;
    EXPECT_NE(second->log().find("stream "), std::string::npos);

    // An orderly stop takes everything away.
    EXPECT_EQ(second->kill(SIGTERM), 0) << second->log();
    EXPECT_EQ(rules(), rules_before);
    EXPECT_EQ(main_routes(), routes_before);
  }
}

TEST_F(TunNamespaceTest, LeavesOtherProgramsRulesAlone) {
  // Another program's rules, one even at a priority of ours: a clean-up must not touch them.
  ASSERT_EQ(sh("ip -n " + client_ + " rule add priority 9001 lookup main").status, 0);
  ASSERT_EQ(sh("ip -n " + client_ + " rule add priority 100 fwmark 7 lookup 100 proto static").status, 0);
  auto tun = start_tun({"--auto-route"}, "tun.log");
  ASSERT_TRUE(tun->wait_for("ready")) << tun->log();
  tun->kill(SIGKILL);
  auto again = start_tun({"--auto-route"}, "again.log");
  ASSERT_TRUE(again->wait_for("ready")) << again->log();
  EXPECT_EQ(again->kill(SIGTERM), 0);
  const std::string r = rules();
  EXPECT_NE(r.find("9001:\tfrom all lookup main\n"), std::string::npos) << r;
  EXPECT_NE(r.find("100:\tfrom all fwmark 0x7 lookup 100 proto static"), std::string::npos) << r;
  EXPECT_EQ(r.find("proto 223"), std::string::npos) << r;
}

TEST_F(TunNamespaceTest, ASecondTunInTheNamespaceIsRefusedAndLeavesTheFirstsRulesAlone) {
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict_route" : "auto_route");
    std::vector<std::string> flags = {"--auto-route"};
    if (strict) flags.push_back("--strict-route");
    auto first = start_tun(flags, "first.log");
    ASSERT_TRUE(first->wait_for("ready")) << first->log();
    const std::string rules_of_first = rules();

    // Another device name, so that the device itself does not stand in its way.
    std::vector<std::string> second_flags = flags;
    second_flags.insert(second_flags.end(), {"--name", "pxtun1"});
    auto second = start_tun(second_flags, "second.log");
    EXPECT_EQ(second->wait_exit(), 1) << second->log();
    EXPECT_NE(second->log().find("another core runs a tunnel in this network namespace"), std::string::npos)
        << second->log();
    EXPECT_EQ(second->log().find("removed"), std::string::npos) << second->log();
    EXPECT_NE(sh("ip -n " + client_ + " link show pxtun1").status, 0) << "the refused TUN made its device";

    EXPECT_EQ(rules(), rules_of_first);
    EXPECT_TRUE(first->running());
    for (const char* server : {kServer4, kServer6}) {
      const Result through = client(std::string("ask-tcp ") + server + " 8080");
      EXPECT_EQ(through.status, 0) << server << ": " << through.output;
    }
    EXPECT_NE(first->log().find("stream 172.19.0.1:"), std::string::npos) << first->log();
    EXPECT_NE(first->log().find(std::string("[") + kServer6 + "]:8080"), std::string::npos) << first->log();
    EXPECT_EQ(first->kill(SIGTERM), 0) << first->log();
  }
}

TEST_F(TunNamespaceTest, TunsInSeparateNamespacesRunSideBySide) {
  // The lab's spare namespace as a second client, with its own way to the same server namespace.
  const std::string& other = spare_;
  for (const std::string& command : {
           "ip -n " + other + " link add lab2 type veth peer name lab2 netns " + server_,
           "ip -n " + other + " addr add 10.253.0.2/24 dev lab2",
           "ip -n " + server_ + " addr add 10.253.0.1/24 dev lab2",
           "ip -n " + other + " link set lab2 up",
           "ip -n " + server_ + " link set lab2 up",
           "ip -n " + other + " route add default via 10.253.0.1",
       }) {
    ASSERT_EQ(sh(command).status, 0) << command;
  }
  auto here = start_tun({"--auto-route", "--strict-route"}, "here.log");
  ASSERT_TRUE(here->wait_for("ready")) << here->log();
  // The same device name and the same rules, in the other namespace.
  auto there = std::make_unique<Process>(other,
                                         std::vector<std::string>{kHarness, "tun", "--name", "pxtun0", "--address",
                                                                  kTunV4, "--auto-route", "--strict-route"},
                                         dir_ + "/there.log");
  ASSERT_TRUE(there->wait_for("ready")) << there->log();
  EXPECT_EQ(count(rules(), "proto 223"), 4) << rules();

  const Result from_here = client(std::string("ask-tcp ") + kServer4 + " 8080");
  EXPECT_EQ(from_here.status, 0) << from_here.output;
  EXPECT_NE(from_here.output.find(kClient4), std::string::npos) << from_here.output;
  const Result from_there = sh("timeout 20 ip netns exec " + other + " " + kHarness + " ask-tcp " + kServer4 + " 8080");
  EXPECT_EQ(from_there.status, 0) << from_there.output;
  EXPECT_NE(from_there.output.find("10.253.0.2"), std::string::npos) << from_there.output;
  EXPECT_NE(here->log().find("stream 172.19.0.1:"), std::string::npos) << here->log();
  EXPECT_NE(there->log().find("stream 172.19.0.1:"), std::string::npos) << there->log();

  EXPECT_EQ(here->kill(SIGTERM), 0) << here->log();
  EXPECT_EQ(there->kill(SIGTERM), 0) << there->log();
}

// Each of these leaves the rules leading into a table that carries nothing, so that every packet
// would go out directly while the TUN still ran.
TEST_F(TunNamespaceTest, ALostDeviceOrRouteEndsTheTunAndTakesItsRulesAway) {
  const std::string rules_before = rules();
  struct Case {
    const char* what;
    std::string command;  // takes the device or its routes away from the running TUN
    std::string cause;    // logged after "tun: lost interface pxtun0: "
  };
  const Case cases[] = {
      // The reader's failure or the link's leaving: whichever the TUN sees first.
      {"deleted", "ip -n " + client_ + " link del pxtun0", ""},
      // Its descriptor still reads: only the link's leaving the namespace tells.
      {"moved to another namespace", "ip -n " + client_ + " link set pxtun0 netns " + server_,
       "removed from this network namespace"},
      // The device stays, and so does its descriptor; the kernel drops its routes.
      {"set down", "ip -n " + client_ + " link set pxtun0 down", "set down"},
      {"IPv4 routes flushed", "ip -n " + client_ + " -4 route flush table 2023",
       "its IPv4 route in table 2023 was removed"},
      {"IPv6 route deleted", "ip -n " + client_ + " -6 route del default dev pxtun0 table 2023",
       "its IPv6 route in table 2023 was removed"},
  };
  for (const Case& c : cases) {
    for (const bool strict : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (strict ? ", strict_route" : ", auto_route"));
      std::vector<std::string> flags = {"--auto-route"};
      if (strict) flags.push_back("--strict-route");
      auto tun = start_tun(flags, "tun.log");
      ASSERT_TRUE(tun->wait_for("ready")) << tun->log();
      const Result taken = sh(c.command);
      ASSERT_EQ(taken.status, 0) << taken.output;
      EXPECT_EQ(tun->wait_exit(), 1) << tun->log();
      EXPECT_NE(tun->log().find("tun: lost interface pxtun0: " + c.cause), std::string::npos) << tun->log();
      EXPECT_EQ(rules(), rules_before);
      // The device went with the TUN's descriptor, wherever it was.
      EXPECT_NE(sh("ip -n " + client_ + " link show pxtun0").status, 0);
      EXPECT_NE(sh("ip -n " + server_ + " link show pxtun0").status, 0);
    }
  }
}

TEST_F(TunNamespaceTest, DialerMarksBindsAndFollowsTheDefaultRoute) {
  // A second way out: the default route moves to it while the dialer runs.
  const std::string second = "lab1";
  for (const std::string& command :
       {"ip -n " + client_ + " link add " + second + " type veth peer name " + second + " netns " + server_,
        "ip -n " + client_ + " addr add 10.254.0.2/24 dev " + second,
        "ip -n " + server_ + " addr add 10.254.0.1/24 dev " + second,
        "ip -n " + client_ + " link set " + second + " up", "ip -n " + server_ + " link set " + second + " up"}) {
    ASSERT_EQ(sh(command).status, 0) << command;
  }
  const std::string moved = dir_ + "/moved";
  auto dialer = std::make_unique<Process>(
      client_,
      std::vector<std::string>{kHarness, "dialer", std::string("udp:") + kServer4, std::string("udp:") + kServer6,
                               "udp:127.0.0.1", "udp:::1", std::string("tcp:") + kServer4 + ":8080", "wait:" + moved,
                               std::string("udp:") + kServer4, std::string("udp:") + kServer6},
      dir_ + "/dialer.log");
  ASSERT_TRUE(dialer->wait_for("tcp ")) << dialer->log();
  ASSERT_EQ(sh("ip -n " + client_ + " route replace default via 10.254.0.1 dev " + second).status, 0);
  sh("touch " + moved);
  EXPECT_EQ(dialer->wait_exit(), 0);
  const std::string expected_id = kLink;
  // The dialer's own log lines aside.
  std::string steps;
  std::istringstream lines(dialer->log());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("mark ") || line.starts_with("tcp ")) steps += line + "\n";
  }
  EXPECT_EQ(steps, "mark 0x2023 device " + expected_id + "\n" +      // IPv4, before
                       "mark 0x2023 device " + expected_id + "\n" +  // IPv6 (its own default route)
                       "mark 0x2023 device -\n" +                    // the loopback stays reachable
                       "mark 0x2023 device -\n" + "tcp " + kClient4 + "\n" + "mark 0x2023 device " + second +
                       "\n" +                                       // IPv4 followed the route
                       "mark 0x2023 device " + expected_id + "\n")  // IPv6 did not move
      << dialer->log();
}

TEST_F(TunNamespaceTest, RefusalForWantOfPrivilegeSaysAccessIsDenied) {
  // The harness without any capability (the nobody user): the kernel refuses the device.
  auto tun =
      std::make_unique<Process>(client_,
                                std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                                         kHarness, "tun", "--address", kTunV4, "--auto-route"},
                                dir_ + "/denied.log");
  EXPECT_EQ(tun->wait_exit(), 1);
  EXPECT_NE(tun->log().find("access is denied"), std::string::npos) << tun->log();
  EXPECT_EQ(count(rules(), "proto 223"), 0);
}

}  // namespace
