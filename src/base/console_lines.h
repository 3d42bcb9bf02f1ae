// Lines and text on the console, for every subsystem.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrel {

// The longest text of one console line; longer texts are cut.
inline constexpr size_t kLongestLine = 255;

// The longest start of `text` of at most `bytes` bytes that ends on a whole
// character of UTF-8.
std::string_view wholeCharacters(std::string_view text, size_t bytes);

// Each of these stops the run with the run-time stop 29 when the console
// cannot be written (a closed pipe, a full disk).

// Writes text and a line end (the text is cut to 255 bytes, on a whole
// character).
void writeLine(std::string_view text);
// Writes text at the cursor without a line end.
void writeText(std::string_view text);
// Writes a line that must be seen before the wait that follows it. On a
// pipe or a file the console holds its last rows back until later output
// shows them final; this line goes out at once, with every row before it.
// On a terminal a line wider than it is shortened to fit, ending in "...",
// so that it never wraps.
void writeLineBeforeWait(std::string_view text);
// Writes out every row the console holds back; the end of every run but a
// run-time stop calls it, before it ends the process.
void finishConsole();

}  // namespace kestrel
