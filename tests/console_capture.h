// Points Kestrel's console at a file, so that a test can read what was
// written, also from inside a gtest death-test child (EXPECT_EXIT forks, so
// the parent reads the file the child wrote); or at a pseudo-terminal that a
// test can resize. terminalScreen() shows what a terminal makes of the bytes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "test_support.h"

namespace kestrel::test {

class ConsoleCapture {
 public:
  explicit ConsoleCapture(bool terminal = false, int columns = 80, int rows = 25)
      : terminal_(terminal), columns_(columns), rows_(rows), path_(dir_.file("console")) {
    writeFile(path_, "");
  }
  ~ConsoleCapture() {
    if (fd_ >= 0) {
      platform::resetConsoleForTesting(1, false, 80, 25);
      ::close(fd_);
    }
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // From here on the console writes into the capture file, with an empty
  // screen.
  void start() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    platform::resetConsoleForTesting(fd_, terminal_, columns_, rows_);
  }
  // The bytes written so far.
  std::string written() const { return readFile(path_); }
  // Ends the screen as the end of the process does, then the bytes written.
  std::string finished() const {
    EXPECT_TRUE(platform::consoleFinish());
    return written();
  }

 private:
  bool terminal_;
  int columns_;
  int rows_;
  ScratchDir dir_;
  std::string path_;
  int fd_ = -1;
};

// A pseudo-terminal as the console, of the size given and resized at will:
// its terminal side takes the console's bytes, which the test reads from the
// other side as a terminal gets them (the terminal driver sends every "\n"
// as "\r\n").
class TerminalCapture {
 public:
  TerminalCapture(int columns, int rows) : rows_(rows) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    terminal_ = ::open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0) throw std::runtime_error("no pseudo-terminal");
    resize(columns);
  }
  ~TerminalCapture() {
    platform::resetConsoleForTesting(1, false, 80, 25);
    ::close(terminal_);
    ::close(master_);
  }
  TerminalCapture(const TerminalCapture&) = delete;
  TerminalCapture& operator=(const TerminalCapture&) = delete;

  // From here on the console writes to the terminal, with an empty screen.
  void start() {
    winsize size{};
    ioctl(master_, TIOCGWINSZ, &size);
    platform::resetConsoleForTesting(terminal_, true, size.ws_col, size.ws_row);
  }
  // Whether the terminal echoes a Ctrl-C typed at it as "^C" (ECHOCTL).
  void echoControlKeys(bool on) {
    termios settings{};
    tcgetattr(terminal_, &settings);
    settings.c_lflag = on ? (settings.c_lflag | ECHOCTL) : (settings.c_lflag & ~tcflag_t{ECHOCTL});
    tcsetattr(terminal_, TCSANOW, &settings);
  }
  void resize(int columns) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows_);
    ioctl(master_, TIOCSWINSZ, &size);
  }
  // Everything the terminal has received so far.
  std::string written() {
    // The terminal driver passes the bytes on a moment after they were
    // written: read until none has come for 50 ms.
    pollfd ready{master_, POLLIN, 0};
    char chunk[4096];
    while (poll(&ready, 1, 50) == 1) {
      const ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      received_.append(chunk, size_t(n));
    }
    return received_;
  }

 private:
  int rows_;
  int master_ = -1;
  int terminal_ = -1;
  std::string received_;
};

// The rows that a VT terminal `columns` wide shows once it has received
// `bytes` on an empty screen (the screen grows downwards, nothing scrolls
// away), without the blanks at the end of a row and the empty rows at the
// end. It knows text, wrapping after the last column, "\r", "\n" as the
// terminal driver passes it (to column 1 of the next row), and the control
// sequences the console writes: ESC [ n A, B, G, K, 2J, H and m.
inline std::vector<std::string> terminalScreen(std::string_view bytes, int columns) {
  std::vector<std::string> rows(1);
  size_t row = 0;
  int column = 1;
  bool wrapPending = false;  // a character written in the last column
  auto at = [&rows](size_t r) -> std::string& {
    if (rows.size() <= r) rows.resize(r + 1);
    return rows[r];
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      size_t j = i + 2;
      int n = -1;
      while (j < bytes.size() && bytes[j] >= '0' && bytes[j] <= '9') {
        n = std::max(n, 0) * 10 + (bytes[j++] - '0');
      }
      if (j == bytes.size()) break;
      i = j;
      const size_t count = size_t(n < 1 ? 1 : n);
      wrapPending = false;
      switch (bytes[j]) {
        case 'A':
          row = row > count ? row - count : 0;
          break;
        case 'B':
          row += count;
          break;
        case 'G':
          column = std::clamp(int(count), 1, columns);
          break;
        case 'K':
          if (at(row).size() >= size_t(column)) at(row).resize(size_t(column - 1));
          break;
        case 'J':
          rows.assign(1, std::string());
          break;
        case 'H':
          row = 0;
          column = 1;
          break;
        default:  // 'm' and anything else: no change of the text
          break;
      }
      continue;
    }
    if (c == '\n' || c == '\r') {
      if (c == '\n') ++row;
      column = 1;
      wrapPending = false;
      continue;
    }
    if (wrapPending) {
      ++row;
      column = 1;
      wrapPending = false;
    }
    std::string& text = at(row);
    if (text.size() < size_t(column)) text.resize(size_t(column), ' ');
    text[size_t(column - 1)] = c;
    if (column == columns)
      wrapPending = true;
    else
      ++column;
  }
  for (std::string& text : rows) text.erase(text.find_last_not_of(' ') + 1);
  while (rows.size() > 1 && rows.back().empty()) rows.pop_back();
  return rows;
}

// The rows of a pipe transcript (rows ending in "\n").
inline std::vector<std::string> transcriptRows(std::string_view transcript) {
  std::vector<std::string> rows;
  size_t start = 0;
  for (size_t end; (end = transcript.find('\n', start)) != std::string_view::npos;
       start = end + 1) {
    rows.emplace_back(transcript.substr(start, end - start));
  }
  if (start < transcript.size()) rows.emplace_back(transcript.substr(start));
  return rows;
}

// `row` as a terminal `columns` wide shows it: in pieces of `columns`, the
// blanks at the end of each removed.
inline std::vector<std::string> wrappedRow(std::string_view row, int columns) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at == 0 || at < row.size(); at += size_t(columns)) {
    std::string piece(row.substr(at, size_t(columns)));
    piece.erase(piece.find_last_not_of(' ') + 1);
    pieces.push_back(piece);
  }
  return pieces;
}

}  // namespace kestrel::test
