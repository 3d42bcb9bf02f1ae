#include "base/console_lines.h"

#include "base/abort.h"
#include "platform/console.h"

namespace kestrel {

namespace {

std::string_view cut(std::string_view text) {
  return text.substr(0, kLongestLine);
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

void writeLineBeforeWait(std::string_view text) {
  writeLine(text);
  finishConsole();
}

void finishConsole() {
  if (!platform::consoleFinish()) consoleFailed();
}

}  // namespace kestrel
