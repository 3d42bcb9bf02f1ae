// The console's screen model, shared by the twins: the cursor, the rows of a
// pipe or file not yet written out, the transient text of a terminal, and
// the VT sequences that a terminal is sent.

#include <algorithm>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/console_internal.h"
#include "platform/process.h"

namespace kestrel::platform {

namespace {

// Plain rows are those of an 80-by-25 screen whose rows may grow longer.
constexpr int kPlainColumns = 80;
constexpr int kPlainRows = 25;

struct Screen {
  int fd = 1;
  bool terminal = false;
  // The console writes to a terminal, also once it writes plain rows there.
  bool onTerminal = false;
  int columns = kPlainColumns;
  int rows = kPlainRows;
  // Cursor and screen top as absolute row numbers: row 1 is the first row
  // ever shown. The screen shows rows top .. top + rows - 1.
  long cursorRow = 1;
  int cursorColumn = 1;
  long top = 1;
  // Screen model (not a terminal): the rows from firstRow on that are not
  // yet written out, two or three as a rule (see emitRows), and never more
  // than the rows of the screen.
  std::vector<std::string> pending;
  long firstRow = 1;
  // Terminal: the columns from the cursor on that hold transient text.
  int transientWidth = 0;
  std::string out;  // bytes of the current operation, written at its end
  bool failed = false;
};

// Made before main, where an allocation that fails could only end the
// process with an uncaught exception, not with the out-of-memory stop: no
// member allocates as it is made (a std::deque would).
Screen screen;

void send() {
  if (!screen.out.empty() && !writeConsoleBytes(screen.fd, screen.out)) screen.failed = true;
  screen.out.clear();
}

std::string& modelRow(long row) {
  while (screen.firstRow + static_cast<long>(screen.pending.size()) <= row) {
    screen.pending.emplace_back();
  }
  return screen.pending[static_cast<size_t>(row - screen.firstRow)];
}

// A row is final once the cursor stands two rows below it: the progress
// display only ever goes back to the row directly above the cursor.
void emitRows(long throughRow) {
  while (screen.firstRow <= throughRow) {
    std::string row;
    if (!screen.pending.empty()) {
      row = std::move(screen.pending.front());
      screen.pending.erase(screen.pending.begin());
    }
    // Blanks at the end of a row are not visible on a screen.
    size_t end = row.find_last_not_of(' ');
    row.erase(end == std::string::npos ? 0 : end + 1);
    screen.out += row;
    screen.out += kPlainRowEnd;
    ++screen.firstRow;
  }
}

void scrollToCursor() {
  if (screen.cursorRow > screen.top + screen.rows - 1)
    screen.top = screen.cursorRow - screen.rows + 1;
}

void lineEnd() {
  ++screen.cursorRow;
  screen.cursorColumn = 1;
  scrollToCursor();
  if (screen.terminal) screen.out += '\n';
}

void putText(std::string_view text) {
  for (char c : text) {
    if (screen.terminal) {
      screen.out += c;
    } else if (screen.cursorRow >= screen.firstRow) {
      // A row already written out can no longer change: text moved back
      // onto it is dropped.
      std::string& row = modelRow(screen.cursorRow);
      size_t at = static_cast<size_t>(screen.cursorColumn - 1);
      if (row.size() <= at) row.resize(at + 1, ' ');
      row[at] = c;
    }
    ++screen.cursorColumn;
    // A terminal wraps at its last column; the model of a pipe has rows of
    // any length, so that a long file name stays on one line.
    if (screen.terminal && screen.cursorColumn > screen.columns) {
      screen.cursorColumn = 1;
      ++screen.cursorRow;
      scrollToCursor();
    }
  }
}

// "ESC [ n G": the cursor to column n of its row.
std::string columnMove(int column) {
  return "\x1b[" + std::to_string(column) + "G";
}

// Blanks over the transient text, the cursor back where it stood; the first
// step of every console operation. Blanks past the last column (of a
// terminal made narrower meanwhile) would wrap onto the next row.
void removeTransient() {
  if (screen.transientWidth == 0) return;
  const int room = std::max(0, screen.columns - screen.cursorColumn + 1);
  screen.out.append(size_t(std::min(screen.transientWidth, room)), ' ');
  screen.out += columnMove(screen.cursorColumn);
  screen.transientWidth = 0;
}

bool finishOperation() {
  if (!screen.terminal) emitRows(screen.cursorRow - 2);
  send();
  return !screen.failed;
}

void checkBreak() {
  if (breakPending()) takePendingBreak();
}

// A Ctrl-C typed at the terminal was echoed as "^C" past the cursor, which
// the terminal's own cursor now stands behind: what comes next starts on a
// fresh row, not after the echo ("^CKestrel Complete."). On plain rows the
// terminal's cursor stands at the start of the row the model holds back.
void startBelowEcho() {
  if (!takeEchoedInterrupt() || !screen.onTerminal || !terminalEchoesControlKeys(screen.fd)) {
    return;
  }
  removeTransient();
  if (screen.terminal) {
    lineEnd();
  } else {
    screen.out += kPlainRowEnd;
  }
}

}  // namespace

void initConsole() {
  const bool terminal = prepareTerminal(1);
  int columns = kPlainColumns;
  int rows = kPlainRows;
  if (terminal) readTerminalSize(1, columns, rows);
  resetConsoleForTesting(1, terminal, columns, rows);
}

void resetConsoleForTesting(int fd, bool terminal, int columns, int rows) {
  screen = Screen{};
  screen.fd = fd;
  screen.terminal = terminal;
  screen.onTerminal = terminal;
  screen.columns = columns;
  screen.rows = rows;
  // A terminal's cursor is taken to stand on its last row, below the
  // shell's prompt; only relative moves are made from there.
  screen.cursorRow = terminal ? rows : 1;
  screen.top = 1;
}

void useStandardErrorForConsole() {
  removeTransient();
  send();
  screen.fd = 2;
  const bool terminal = prepareTerminal(2);
  if (terminal != screen.terminal) {
    // Switch modes on a clean row: whatever the model holds goes out first.
    if (!screen.terminal) {
      emitRows(screen.cursorRow - (screen.cursorColumn > 1 ? 0 : 1));
      send();
    }
    resetConsoleForTesting(2, terminal, screen.columns, screen.rows);
  }
}

bool consoleWrite(std::string_view text) {
  checkBreak();
  startBelowEcho();
  removeTransient();
  putText(text);
  return finishOperation();
}

bool consoleWriteLine(std::string_view text) {
  checkBreak();
  startBelowEcho();
  removeTransient();
  putText(text);
  lineEnd();
  return finishOperation();
}

int consoleRow() {
  return static_cast<int>(screen.cursorRow - screen.top + 1);
}

void consoleGoto(int column, int row) {
  removeTransient();
  if (column < 1 || column > screen.columns || row < 1 || row > screen.rows) return;
  long target = screen.top + row - 1;
  if (screen.terminal) {
    long delta = target - screen.cursorRow;
    if (delta < 0) screen.out += "\x1b[" + std::to_string(-delta) + "A";
    if (delta > 0) screen.out += "\x1b[" + std::to_string(delta) + "B";
    screen.out += columnMove(column);
  }
  screen.cursorRow = target;
  screen.cursorColumn = column;
  finishOperation();
}

void consoleClear() {
  removeTransient();
  if (screen.terminal) {
    screen.out += "\x1b[2J\x1b[H";
    screen.top = screen.cursorRow = 1;
  } else {
    // What the model holds goes out before the screen starts afresh.
    emitRows(screen.cursorRow - (screen.cursorColumn > 1 ? 0 : 1));
    screen.top = screen.cursorRow = screen.firstRow;
  }
  screen.cursorColumn = 1;
  finishOperation();
}

void consoleSetIntensity(bool bright) {
  removeTransient();
  if (!screen.terminal) return;
  screen.out += bright ? "\x1b[1m" : "\x1b[22m";
  finishOperation();
}

void consoleRestoreAttribute() {
  removeTransient();
  if (!screen.terminal) return;
  screen.out += "\x1b[0m";
  finishOperation();
}

void consoleEndPartialLine() {
  startBelowEcho();
  removeTransient();
  if (screen.cursorColumn > 1) {
    lineEnd();
    finishOperation();
  }
}

bool consoleFinish() {
  removeTransient();
  if (!screen.terminal) {
    // Every row up to the cursor's, and any row below it that holds text.
    long last = screen.cursorColumn > 1 ? screen.cursorRow : screen.cursorRow - 1;
    for (size_t i = 0; i < screen.pending.size(); ++i) {
      if (!screen.pending[i].empty()) last = std::max(last, screen.firstRow + static_cast<long>(i));
    }
    emitRows(last);
  }
  send();
  return !screen.failed;
}

bool consoleIsTerminal() {
  return screen.onTerminal;
}

int consoleInPlaceColumns() {
  if (!screen.terminal) return 0;
  // One system call, made only as often as the caller redraws.
  readTerminalSize(screen.fd, screen.columns, screen.rows);
  scrollToCursor();
  return screen.columns;
}

void consoleUsePlainRows() {
  if (!screen.terminal) return;
  removeTransient();
  if (screen.cursorColumn > 1) screen.out += "\r\x1b[K";
  screen.terminal = false;
  screen.columns = kPlainColumns;
  screen.rows = kPlainRows;
  scrollToCursor();
  // The rows above the cursor's are on the terminal already.
  screen.pending.clear();
  screen.firstRow = screen.cursorRow;
  screen.cursorColumn = 1;
  finishOperation();
}

void consoleShowTransient(std::string_view text) {
  if (!screen.terminal) return;
  const int width = int(text.size());
  const int covered = std::max(width, screen.transientWidth);
  if (screen.cursorColumn + covered - 1 > screen.columns) {
    removeTransient();
  } else {
    // The part of the text before that the new one does not cover is blanked.
    screen.out += text;
    screen.out.append(size_t(covered - width), ' ');
    screen.out += columnMove(screen.cursorColumn);
    screen.transientWidth = width;
  }
  finishOperation();
}

}  // namespace kestrel::platform
