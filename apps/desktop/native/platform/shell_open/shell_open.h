#pragma once
// Opens an address with the user's default handler, the way ShellExecuteW's "open" verb does.
// Linux form: `xdg-open` started detached (found like any other program: the executable's own
// folder first, then PATH, so tests can substitute it).
//
// The address reaches the opener as its one argument, never through a shell. The opener runs in
// its own session with its standard streams on the null device and no other descriptor of this
// program; it is not this program's child, so it leaves no zombie. The call does not wait for it.
#include <string_view>

namespace pellix::platform {

// ShellExecute's kind of result: above 32 means the opener was started, 32 or less a failure.
//   42  the opener was started (whatever it then does with the address);
//    2  no opener was found, or the address was refused: empty, containing a NUL, or starting
//       with "-" (xdg-open would take it for an option and has no "--" to prevent that);
//   31  the opener was found but could not be started.
int shell_open(std::string_view address);

}  // namespace pellix::platform
