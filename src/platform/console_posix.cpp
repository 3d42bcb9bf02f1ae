// The console over standard output: VT sequences on a terminal, rows ended
// by "\n" elsewhere; the screen model itself is shared (console_screen.cpp).

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/console_internal.h"
#include "platform/stat_posix.h"

namespace kestrel::platform {

extern const char kPlainRowEnd[] = "\n";

namespace {

bool writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool writeConsoleBytes(int stream, std::string_view bytes) {
  return writeAll(stream, bytes);
}

// A terminal that takes the control sequences: TERM is set, not empty and
// not "dumb". Nothing needs to be set up for them.
bool prepareTerminal(int stream) {
  const char* term = std::getenv("TERM");
  return isatty(stream) == 1 && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

// tcgetpgrp fails (ENOTTY) for a terminal that is not the process's
// controlling terminal: no job control decides who draws there.
bool terminalInForeground(int stream) {
  const pid_t group = tcgetpgrp(stream);
  return group < 0 || group == getpgrp();
}

void readTerminalSize(int stream, int& columns, int& rows) {
  winsize size{};
  if (ioctl(stream, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    columns = size.ws_col;
    rows = size.ws_row;
  }
}

bool isRegularFile(int stream) {
  struct stat status {};
  return fstat(stream, &status) == 0 && S_ISREG(status.st_mode);
}

bool terminalShowsFile(int stream, const File& file) {
  struct stat status {};
  if (fstat(stream, &status) == 0 && identityFrom(status).sameFileAs(file.identity())) return true;
  // /dev/tty is a device of its own that leads to the controlling terminal.
  return file.isTerminal(true) && tcgetsid(stream) == getsid(0);
}

bool terminalEchoesControlKeys(int stream) {
  termios settings{};
  return tcgetattr(stream, &settings) == 0 && (settings.c_lflag & ECHO) != 0 &&
         (settings.c_lflag & ECHOCTL) != 0;
}

void writeStandardError(std::string_view text) {
  writeAll(2, text);
}

}  // namespace kestrel::platform
