#include "platform/webview/channel.h"

#include "platform/webview/dispatch.h"
#include "platform/webview/framework_commands.h"
#include "platform/webview/permissions.h"

namespace pellix::webview {

std::optional<Request> parse_request(std::string_view json_text) {
  std::optional<Json> message = parse_json(json_text);
  if (!message || !message->is_object()) return std::nullopt;
  auto cmd = message->find("cmd");
  if (cmd == message->end() || !cmd->is_string()) return std::nullopt;
  auto args = message->find("args");
  return Request{cmd->get<std::string>(), args == message->end() ? Json::object() : std::move(*args)};
}

void handle_request(const std::vector<Capability>& capabilities, InvokeHandler program, std::string_view window_label,
                    Invoke& invoke) {
  // A copy: a handler that takes the request moves the name away with it.
  const std::string name = invoke.command();
  if (std::string_view(name).starts_with(kFrameworkPrefix)) {
    std::string_view command = std::string_view(name).substr(kFrameworkPrefix.size());
    if (!is_granted(capabilities, window_label, command)) return invoke.reject(not_allowed_error(command));
    if (!dispatch(framework_commands(), invoke))
      invoke.reject("command " + printable_command(command) + " is not available on this platform");
    return;
  }
  if (!program || !program(invoke)) invoke.reject(command_not_found_error(name));
}

}  // namespace pellix::webview
