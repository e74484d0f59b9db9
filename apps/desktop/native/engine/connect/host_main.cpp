// A host of the engine that the tests kill: it runs one connect or line test against the
// stand-ins, held at the stage named first, writes its private home's path into the file named
// second, and waits to be killed. Whatever the flow started must end with it.
//
//   engine_connect_host STAGE HOME_FILE
//
// Stages: firewall (a firewall tool that never returns), check (a configuration check that never
// returns), start-wait, public-check, connected (the connect has answered; the core is
// recorded), probe-start (the probe core's start wait), probe-request (the probe's request is
// under way). The host writes "<home>/stage-reached" when a stage can only be seen from inside.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "engine/connect/connect.h"
#include "engine/connect/probe.h"
#include "engine/connect/test_fixture.h"

namespace {

using namespace pellix::engine::connect;
using namespace pellix::engine::connect::testing;
using pellix::Json;

void write_atomically(const fs::path& path, const std::string& text) {
  {
    std::ofstream out(path.string() + ".tmp");
    out << text;
  }
  fs::rename(path.string() + ".tmp", path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view stage = argv[1];
  Fixture f;
  const fs::path reached = f.home.path() / "stage-reached";
  const std::string touch = "/usr/bin/touch '" + reached.string() + "'\n";
  // Waits that are not the stage itself are long enough for a loaded machine's cores.
  f.timing.core_start_wait = 3s;
  f.timing.probe_start_wait = 3s;
  if (stage == "firewall") {
    f.fake_firewall(touch + "exec /bin/sleep 600\n");
  } else if (stage == "check") {
    f.fake_core("if [ \"$1\" = check ]; then " + touch + "exec /bin/sleep 600; fi\nexec '" + kStandinCore.string() +
                "' \"$@\"\n");
  } else if (stage == "start-wait") {
    f.timing.core_start_wait = 600s;
  } else if (stage == "probe-start") {
    f.timing.probe_start_wait = 600s;
  } else if (stage == "public-check" || stage == "probe-request") {
    f.check_delay_ms = 600'000;
    f.during_check = [reached] { write_atomically(reached, ""); };
  } else if (stage != "connected") {
    return 2;
  }
  write_atomically(argv[2], f.home.path().string());

  const LineRequest request = f.account_request("a", Json::array({f.line("a")}));
  const bool probe = stage.starts_with("probe");
  auto answer = probe ? probe_line(f.paths, f.settings, f.state, request, f.timing)
                      : connect(f.paths, f.settings, f.state, request, f.timing);
  if (!answer) {
    std::fprintf(stderr, "engine_connect_host: %s\n", answer.error().c_str());
    return 1;
  }
  write_atomically(reached, answer->dump());
  for (;;) ::pause();
}
