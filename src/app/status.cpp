/*
 * Sends text to the console, cut to a fixed length, and turns a failed write into a run-time stop.
 */
#include "app/status.h"

#include "app/errors.h"
#include "platform/console.h"

namespace kestrel {

namespace {

constexpr size_t kMaxTextLength = 255;

std::string_view cut(std::string_view text) {
  return text.substr(0, kMaxTextLength);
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

void showPhase(std::string_view label, int column, bool endLine) {
  writeLine(" ");
  // The line end above moved the cursor down, so the row before it is the status row.
  platform::consoleGoto(column, platform::consoleRow() - 1);
  if (endLine)
    writeLine(label);
  else
    writeText(label);
}

}  // namespace kestrel
