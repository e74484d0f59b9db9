#pragma once
// Opens an address with the user's default handler, the way ShellExecuteW's "open" verb does.
// Linux form: `xdg-open` started detached (found like any other program: the executable's own
// folder first, then PATH, so tests can substitute it).
#include <string_view>

namespace pellix::platform {

// ShellExecute's kind of result: above 32 means the opener was started, 32 or less a failure.
int shell_open(std::string_view address);

}  // namespace pellix::platform
