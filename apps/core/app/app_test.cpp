// The program's two commands, as the engine runs them: exit statuses, the reasons on standard
// error, the log on standard output, the cache file and the signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testing/testing.h"

namespace pellix::core::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kCore = std::string(PELLIX_BINARY_DIR) + "/apps/core/pellix-core";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/pellix-core-app-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// The builder's configuration with a Shadowsocks line, its rule set pointed at the shipped file.
Json configuration() {
  Json c = Json::parse(
      read_file(std::string(PELLIX_SOURCE_ROOT) + "/apps/desktop/native/engine/config/testdata/connection-smart.json"));
  c["outbounds"][0] = {{"method", "aes-256-gcm"}, {"password", "s3cret-pass"},
                       {"server", "127.0.0.1"},   {"server_port", 9},
                       {"tag", "proxy"},          {"type", "shadowsocks"}};
  c["route"]["rule_set"][0]["path"] = std::string(PELLIX_SOURCE_ROOT) + "/packages/route-rules/sing-box/geosite-cn.srs";
  return c;
}

Json probe(std::uint16_t port) {
  Json c = configuration();
  c["inbounds"] =
      Json::array({{{"listen", "127.0.0.1"}, {"listen_port", port}, {"tag", "probe-in"}, {"type", "mixed"}}});
  c["route"]["auto_detect_interface"] = false;
  return c;
}

// The core started in `dir` with standard output and error into `log`.
pid_t start(const std::vector<std::string>& args, const fs::path& dir, const fs::path& out, const fs::path& err) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(120);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status, or -1 when it is still running after `limit`.
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct Outcome {
  int status;
  std::string out, err;
};

Outcome run_to_end(const std::vector<std::string>& args, const fs::path& dir) {
  const pid_t pid = start(args, dir, dir / "out.txt", dir / "err.txt");
  int status = wait_for(pid, std::chrono::seconds(10));
  if (status == -1) {
    ::kill(pid, SIGKILL);
    status = wait_for(pid, std::chrono::seconds(10));
  }
  return {status, read_file(dir / "out.txt"), read_file(dir / "err.txt")};
}

TEST(Check, ExitsZeroOnlyForAValidConfigurationAndNamesTheKeyPath) {
  TempDir dir;
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path / name) << text;
    return (dir.path / name).string();
  };
  // A line of a type this core does not carry (the page's parser writes it for tuic:// links).
  Json tuic = configuration();
  tuic["outbounds"][0] = {{"congestion_control", "bbr"},
                          {"password", "p"},
                          {"server", "h"},
                          {"server_port", 443},
                          {"tag", "proxy"},
                          {"tls", {{"enabled", true}, {"server_name", "h"}}},
                          {"type", "tuic"},
                          {"udp_relay_mode", "native"},
                          {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"}};
  Json rc4 = configuration();
  rc4["outbounds"][0]["method"] = "rc4";
  Json missing_rules = configuration();
  missing_rules["route"]["rule_set"][0]["path"] = (dir.path / "none.srs").string();
  Json broken_rules = configuration();
  broken_rules["route"]["rule_set"][0]["path"] = write("broken.srs", "SRS\x01not zlib");

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of standard error
  };
  const std::vector<Case> cases = {
      {"the builder's configuration", {kCore, "check", "-c", write("ok.json", configuration().dump(2))}, 0, ""},
      {"the probe's configuration", {kCore, "check", "-c", write("probe.json", probe(40000).dump(2))}, 0, ""},
      {"a tuic line",
       {kCore, "check", "-c", write("tuic.json", tuic.dump(2))},
       1,
       "outbounds[0].type: outbound type \"tuic\" is not supported\n"},
      {"rc4",
       {kCore, "check", "-c", write("rc4.json", rc4.dump(2))},
       1,
       "outbounds[0].method: unknown cipher \"rc4\"\n"},
      {"not JSON", {kCore, "check", "-c", write("text.json", "{\"log\": ")}, 1, "configuration is not valid JSON"},
      {"a missing rule-set file",
       {kCore, "check", "-c", write("m.json", missing_rules.dump())},
       1,
       "route.rule_set[0].path: cannot read"},
      {"a damaged rule-set file",
       {kCore, "check", "-c", write("b.json", broken_rules.dump())},
       1,
       "route.rule_set[0].path:"},
      {"a missing file", {kCore, "check", "-c", (dir.path / "absent.json").string()}, 1, "read configuration"},
      {"arguments in another order", {kCore, "-c", write("o.json", "{}"), "check"}, 2, "usage:"},
  };
  for (const Case& c : cases) {
    const Outcome o = run_to_end(c.args, dir.path);
    EXPECT_EQ(o.status, c.status) << c.what << ": " << o.err;
    EXPECT_TRUE(o.err.starts_with(c.err)) << c.what << ": " << o.err;
    EXPECT_EQ(o.err.find("s3cret-pass"), std::string::npos) << c.what;
  }
}

TEST(Run, FailsAtOnceWhenTheCacheFileCannotBeMade) {
  TempDir dir;
  std::ofstream(dir.path / "probe.json") << probe(testing::free_port()).dump(2);
  fs::create_directory(dir.path / "cache.db");  // a folder where the file should be
  const Outcome o = run_to_end({kCore, "run", "-c", (dir.path / "probe.json").string()}, dir.path);
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.out.find("initialize cache-file: "), std::string::npos) << o.out;
}

TEST(Run, AProbeStartsBesideATunnelCoreThatHoldsTheCacheFile) {
  TempDir dir;
  // A tunnel core holds the cache file for its life; a line test started meanwhile must not fail
  // on it (here the test itself holds the lock, as such a core would).
  const int held = ::open((dir.path / "cache.db").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const std::uint16_t port = testing::free_port();
  std::ofstream(dir.path / "probe.json") << probe(port).dump(2);
  const pid_t pid = start({kCore, "run", "-c", (dir.path / "probe.json").string()}, dir.path, dir.path / "probe.log",
                          dir.path / "probe.log");
  EXPECT_TRUE(testing::wait_for_port(port)) << read_file(dir.path / "probe.log");
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_for(pid, std::chrono::seconds(5)), 0);
  EXPECT_EQ(read_file(dir.path / "probe.log").find("initialize cache-file"), std::string::npos);
  ::close(held);
}

TEST(Run, ServesTheProbeLogsEachConnectionWithoutSecretsAndEndsOnSigterm) {
  TempDir dir;
  const std::uint16_t port = testing::free_port();
  std::ofstream(dir.path / "probe.json") << probe(port).dump(2);
  const pid_t pid = start({kCore, "run", "-c", (dir.path / "probe.json").string()}, dir.path, dir.path / "probe.log",
                          dir.path / "probe.log");
  ASSERT_TRUE(testing::wait_for_port(port));
  EXPECT_TRUE(fs::is_regular_file(dir.path / "cache.db"));
  // The line's server (port 9 on loopback) refuses: the connection fails, the core stays.
  for (const char* target : {"http://example.com/", "http://192.168.7.7:1/"}) {
    const std::string command = "curl -s -m 3 -o /dev/null -x http://127.0.0.1:" + std::to_string(port) + " " + target;
    EXPECT_NE(std::system(command.c_str()), -1);
  }
  EXPECT_TRUE(testing::wait_for_port(port));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_for(pid, std::chrono::seconds(5)), 0);
  const std::string log = read_file(dir.path / "probe.log");
  EXPECT_NE(log.find("INFO pellix-core started"), std::string::npos) << log;
  EXPECT_NE(log.find("[probe-in] tcp 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("-> example.com:80: outbound proxy (shadowsocks) by final"), std::string::npos) << log;
  EXPECT_NE(log.find("-> 192.168.7.7:1: outbound direct (direct) by rules[3] ip_is_private"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR [probe-in]"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret-pass"), std::string::npos) << log;
}

TEST(Run, AFloodOfSilentConnectionsLeavesTheCoreServing) {
  TempDir dir;
  const std::uint16_t port = testing::free_port();
  Json config = probe(port);
  config["route"]["final"] = "direct";
  std::ofstream(dir.path / "probe.json") << config.dump(2);
  // Few descriptors, so the flood meets the limit; the core cannot raise a hard limit.
  const pid_t pid = start({"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" run -c probe.json", kCore}, dir.path,
                          dir.path / "probe.log", dir.path / "probe.log");
  ASSERT_TRUE(testing::wait_for_port(port));
  {
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> flood;
    for (int i = 0; i < 300; ++i) {
      flood.emplace_back(io);
      boost::system::error_code ec;
      flood.back().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    }
    EXPECT_EQ(wait_for(pid, std::chrono::milliseconds(200)), -1) << "the core ended under the flood";
  }
  // The flood is gone; a real request is served again.
  asio::io_context io;
  asio::ip::tcp::acceptor origin(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread server([&] {
    asio::ip::tcp::socket s = origin.accept();
    asio::write(s, asio::buffer(std::string("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")));
  });
  const std::string command =
      "curl -s -m 10 -o /dev/null -w '%{http_code}' -p -x http://127.0.0.1:" + std::to_string(port) +
      " http://127.0.0.1:" + std::to_string(origin.local_endpoint().port()) + "/ > " + (dir.path / "code.txt").string();
  EXPECT_EQ(std::system(command.c_str()), 0);
  server.join();
  EXPECT_EQ(read_file(dir.path / "code.txt"), "204");
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_for(pid, std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace pellix::core::app
