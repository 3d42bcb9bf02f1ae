// The text console: a screen of rows and a cursor.
//
// On a terminal the console writes text and VT control sequences and flushes
// after every operation; it can also show a status row that is redrawn in
// place and never becomes part of the screen. Elsewhere (a pipe, a file) it
// keeps a model of the screen and writes a row, followed by "\n", once the
// cursor stands two or more rows below it, and every remaining row when the
// process ends, so the captured output is what the screen would show at the
// end.
#pragma once

#include <string_view>

#include "platform/files.h"

namespace kestrel::platform {

void initConsole();
// Sends the console to standard error from now on (used when the output
// file is standard output itself).
void useStandardErrorForConsole();

// Writes text at the cursor; the line-end variant then moves to column 1 of
// the next row. A break recorded outside the program's break hook takes
// effect here: "^C" and a line end are written and the process ends with 255.
// After a Ctrl-C that a terminal echoed ("^C", takeEchoedInterrupt), the
// text starts on a fresh row below the echo.
// False when the console could not be written (a closed pipe, a full disk).
[[nodiscard]] bool consoleWrite(std::string_view text);
[[nodiscard]] bool consoleWriteLine(std::string_view text);
// The cursor's 1-based row on the screen.
int consoleRow();
// Moves the cursor; a place outside the screen leaves it where it is.
void consoleGoto(int column, int row);
void consoleClear();
void consoleSetIntensity(bool bright);
void consoleRestoreAttribute();
// Writes every row not yet written: at the end of the process, or before a
// wait, once a line that must be seen meanwhile ends the cursor's row. Text
// moved back onto a row written out is dropped afterwards. False when the
// console could not be written, now or before.
[[nodiscard]] bool consoleFinish();

// Ensures the cursor stands at column 1 (a line end if it does not, or
// after a Ctrl-C that a terminal echoed).
void consoleEndPartialLine();

// True when the console writes to a terminal.
bool consoleIsTerminal();

// True when the console writes to a terminal and `file` writes to that
// same terminal (the destination /dev/tty, or standard output that is it):
// records and rows would then share the screen.
bool consoleShowsFile(const File& file);

// The width of a terminal that the console updates in place, read afresh
// from the terminal (it may have been resized since the last call); 0 when
// the console writes plain rows (a pipe, a file).
int consoleInPlaceColumns();
// On a terminal updated in place: draws `text` as the status row, over the
// cursor's row from its start (carriage return, the text, erase to the end
// of the row), never moving the cursor up, so that a typed Enter, a stopped
// and continued run or a shell's lines cost at most the row the cursor
// left. The text is cut to the terminal's width less one column. The row is
// no part of the screen: the next other console operation first draws the
// row over again as `resting` (what stays of it; empty for nothing) and goes
// on after that, so that the rows that stay are those of a pipe. Nothing on
// plain rows. REQUIRES: the cursor's row holds nothing else (it stands at
// column 1, or on the status row drawn before).
void consoleShowStatus(std::string_view text, std::string_view resting);
// Writes the break's "^C" and a line end. On a terminal it goes over the
// "^C" that the terminal echoed at the cursor, and the rest of the row is
// erased, so that one shows. False as for consoleWriteLine.
[[nodiscard]] bool consoleWriteBreak();
// The columns a character shows in on a terminal: 0 for a combining mark,
// 2 for a wide (East Asian) character, 1 for the rest; from a fixed table,
// whatever the locale.
int characterColumns(char32_t code);
// The longest start of `text` (UTF-8) that shows in `columns` columns: it
// ends on a whole character, with the marks that combine with it.
std::string_view leadingColumns(std::string_view text, int columns);
// The columns `text` (UTF-8) shows in.
int textColumns(std::string_view text);

// Whether the process may draw the status row now: it is not a job in the
// background of the terminal it would draw on. A status row drawn meanwhile
// is not shown, and what it rests as goes on a row of its own.
bool consoleInForeground();
// Standard output takes plain rows into a file (not a pipe, not a device
// such as /dev/null) while standard error is a terminal: that terminal's
// width, for a status row drawn there alone; 0 otherwise.
int consoleSideColumns();
// Draws `text` as the status row on standard error (consoleSideColumns),
// cut to its width less one column; with `keep`, the row is ended and
// stays, otherwise the end of the process (consoleFinish) erases it. Nothing
// in the background, nor when there is no such row.
void consoleShowSideStatus(std::string_view text, bool keep = false);

// Last resort for a message when the console itself fails.
void writeStandardError(std::string_view text);

// Tests: a console of the given mode writing to `fd`, with an empty screen.
void resetConsoleForTesting(int fd, bool terminal, int columns, int rows);
// Tests: the status row of plain rows (consoleSideColumns) drawn on `fd`.
void useSideStatusForTesting(int fd);

}  // namespace kestrel::platform
