#include "base/console_lines.h"

#include <string>

#include "base/abort.h"
#include "platform/console.h"

namespace kestrel {

namespace {

std::string_view cut(std::string_view text) {
  return wholeCharacters(text, kLongestLine);
}

// A waiting line shortened to a terminal's width less one column, ending in
// "..." as it does whole; on plain rows, whole.
std::string fitted(std::string_view text) {
  const int columns = platform::consoleInPlaceColumns() - 1;
  if (columns < 4 || platform::leadingColumns(text, columns).size() == text.size()) {
    return std::string(text);
  }
  return std::string(platform::leadingColumns(text, columns - 3)) + "...";
}

[[noreturn]] void consoleFailed() {
  runtimeStop(platform::kWriteFault, "write fault while writing to the console");
}

}  // namespace

void writeLine(std::string_view text) {
  if (!platform::consoleWriteLine(cut(text))) consoleFailed();
}

void writeText(std::string_view text) {
  if (!platform::consoleWrite(cut(text))) consoleFailed();
}

std::string_view wholeCharacters(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  // Back from the cut to the lead byte of the character it would split.
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void writeLineBeforeWait(std::string_view text) {
  writeLine(fitted(text));
  finishConsole();
}

void finishConsole() {
  if (!platform::consoleFinish()) consoleFailed();
}

}  // namespace kestrel
