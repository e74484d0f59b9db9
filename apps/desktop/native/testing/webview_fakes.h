#pragma once
// Stand-ins for the framework's application, window and reply, for headless command tests.
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/app.h"
#include "state/desktop_state.h"

namespace pellix::fakes {

// Records the one answer of a request.
class RecordingReply final : public webview::Reply {
 public:
  std::promise<std::pair<bool, Json>> done;
  std::thread::id answered_on;

 protected:
  void send_value(Json value) override {
    answered_on = std::this_thread::get_id();
    done.set_value({true, std::move(value)});
  }
  void send_error(std::string text) override {
    answered_on = std::this_thread::get_id();
    done.set_value({false, Json(std::move(text))});
  }
};

class FakeWindow final : public webview::WindowCore {
 public:
  std::string label_ = "main";
  webview::AppHandle app_;
  std::vector<std::string> calls;
  bool refuse = false;
  const std::string& label() const override { return label_; }
  Status record(const char* what) {
    calls.push_back(what);
    if (refuse) return fail(std::string(what) + " refused");
    return {};
  }
  Status hide() override { return record("hide"); }
  Status show() override { return record("show"); }
  Status minimize() override { return record("minimize"); }
  Status unminimize() override { return record("unminimize"); }
  Status set_focus() override { return record("set_focus"); }
  // Queries are not requests: they leave `calls` alone.
  webview::WindowFacts window_facts;
  Result<webview::WindowFacts> facts() override {
    if (refuse) return fail("facts refused");
    return window_facts;
  }
  webview::AppHandle app() override { return app_; }
};

class FakeApp final : public webview::AppCore {
 public:
  FakeApp() { registry.manage(std::make_shared<state::DesktopState>()); }
  webview::StateRegistry registry;
  webview::AppIdentity app_identity;
  platform::AppPaths app_paths;
  std::optional<webview::Icon> icon;
  std::atomic<int> exit_code = -1;
  std::shared_ptr<FakeWindow> main;  // the window "main", when it exists
  std::vector<std::pair<std::string, Json>> emitted;
  std::optional<webview::TrayConfig> tray;
  std::optional<std::string> tray_error;  // when set, creating the tray fails with it
  const webview::StateRegistry& states() const override { return registry; }
  const webview::AppIdentity& identity() const override { return app_identity; }
  const platform::AppPaths& paths() const override { return app_paths; }
  std::optional<webview::Window> get_window(std::string_view label) override {
    if (main && label == main->label_) return webview::Window(main);
    return std::nullopt;
  }
  Status emit(std::string_view event, const Json& payload) override {
    emitted.emplace_back(std::string(event), payload);
    return {};
  }
  void exit(int code) override { exit_code = code; }
  const std::optional<webview::Icon>& default_window_icon() const override { return icon; }
  Status create_tray(webview::TrayConfig config) override {
    if (tray_error) return fail(*tray_error);
    tray = std::move(config);
    return {};
  }
};

}  // namespace pellix::fakes
