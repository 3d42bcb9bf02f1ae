// What the console twins (console_posix.cpp, console_win32.cpp) give the
// screen model they share (console_screen.cpp), which implements the rest of
// console.h; platform-internal.
//
// A stream is 1 (standard output), 2 (standard error) or, for the tests, any
// other descriptor of the C library.
#pragma once

#include <string_view>

#include "platform/files.h"

namespace kestrel::platform {

// Writes all of `bytes` to `stream`: text, line ends and, on a terminal, the
// VT sequences of the model (cursor up and down, to a column, clear, the
// intensity bit, erase to the end of the row). False when it failed.
bool writeConsoleBytes(int stream, std::string_view bytes);
// Whether `stream` is a terminal that the console updates in place; one that
// is has been made ready for the VT sequences.
bool prepareTerminal(int stream);
// The size of terminal `stream` into columns and rows; unchanged when the
// terminal does not tell.
void readTerminalSize(int stream, int& columns, int& rows);
// Whether terminal `stream` echoes a Ctrl-C typed at it as "^C" (ECHO and
// ECHOCTL); false where no echo is made.
bool terminalEchoesControlKeys(int stream);
// Whether the process may draw on terminal `stream`: it is in the
// terminal's foreground process group, or the system has no such groups (or
// `stream` is not a controlling terminal). A job in the background draws no
// status row over the shell's prompt and what is typed at it.
bool terminalInForeground(int stream);
// Whether `stream` is a file on a disk (not a pipe, a terminal or a device).
bool isRegularFile(int stream);
// Whether terminal `stream` is the terminal that `file`, itself a terminal,
// writes to: the same device (by descriptor), the controlling terminal both
// (/dev/tty), or on Windows the console.
bool terminalShowsFile(int stream, const File& file);
// What ends a plain row (a pipe, a file): the system's line end.
extern const char kPlainRowEnd[];

}  // namespace kestrel::platform
