// The console's screen model, shared by the twins: the cursor, the rows of a
// pipe or file not yet written out, the status row of a terminal, and the
// VT sequences that a terminal is sent.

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
  // Terminal: a status row stands on the cursor's row, which it was drawn
  // over from its start; `resting` is what the row holds once the status
  // goes (the cursor then stands after it).
  bool statusShown = false;
  std::string resting;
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

// Writes `text` over the cursor's row from its start ("\r", the text, erase
// to the end of the row): whatever the terminal echoed there meanwhile (a
// typed key, "^C") goes, and a cursor moved down by a typed Enter or a
// shell's lines costs the row it left, never a row drawn in the wrong place.
// A text that ends exactly at the last column is not followed by the erase,
// which would take its last character.
void drawOverRow(std::string_view text) {
  screen.out += '\r';
  screen.cursorColumn = 1;
  putText(text);
  if (screen.cursorColumn > 1 || text.empty()) screen.out += "\x1b[K";
}

// The status row gives way to the row it rests as; the first step of every
// console operation.
void settleStatus() {
  if (!screen.statusShown) return;
  screen.statusShown = false;
  drawOverRow(screen.resting);
  screen.resting.clear();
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
// fresh row, not after the echo ("^CKestrel Complete."). A status row that
// rests as a row of its own is drawn whole again, which wipes the echo off
// it; one that leaves nothing behind (putting the output in place) rests as
// the "^C", on its own row.
void startBelowEcho() {
  if (!takeEchoedInterrupt() || !screen.terminal || !terminalEchoesControlKeys(screen.fd)) {
    return;
  }
  if (screen.statusShown && !screen.resting.empty()) {
    settleStatus();
    return;
  }
  if (screen.statusShown) screen.resting = "^C";
  settleStatus();
  lineEnd();
}

// The first step of an operation that writes text: below an echoed Ctrl-C,
// and past the status row.
void startText() {
  startBelowEcho();
  settleStatus();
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
  screen.columns = columns;
  screen.rows = rows;
  // A terminal's cursor is taken to stand on its last row, below the
  // shell's prompt; only relative moves are made from there.
  screen.cursorRow = terminal ? rows : 1;
  screen.top = 1;
}

void useStandardErrorForConsole() {
  settleStatus();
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
  startText();
  putText(text);
  return finishOperation();
}

bool consoleWriteLine(std::string_view text) {
  checkBreak();
  startText();
  putText(text);
  lineEnd();
  return finishOperation();
}

int consoleRow() {
  return static_cast<int>(screen.cursorRow - screen.top + 1);
}

void consoleGoto(int column, int row) {
  settleStatus();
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
  settleStatus();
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
  settleStatus();
  if (!screen.terminal) return;
  screen.out += bright ? "\x1b[1m" : "\x1b[22m";
  finishOperation();
}

void consoleRestoreAttribute() {
  settleStatus();
  if (!screen.terminal) return;
  screen.out += "\x1b[0m";
  finishOperation();
}

void consoleEndPartialLine() {
  startText();
  if (screen.cursorColumn > 1) {
    lineEnd();
    finishOperation();
  }
}

bool consoleFinish() {
  settleStatus();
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
  return screen.terminal;
}

int consoleInPlaceColumns() {
  if (!screen.terminal) return 0;
  // One system call, made only as often as the caller redraws.
  readTerminalSize(screen.fd, screen.columns, screen.rows);
  scrollToCursor();
  return screen.columns;
}

std::string_view leadingColumns(std::string_view text, int columns) {
  size_t end = 0;
  for (int shown = 0; end < text.size(); ++shown) {
    if (shown == columns) return text.substr(0, end);
    // Past the lead byte and its continuation bytes (10xxxxxx).
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text;
}

void consoleShowStatus(std::string_view text, std::string_view resting) {
  if (!screen.terminal) return;
  // Never as far as the last column: a row that fills it leaves the cursor
  // waiting to wrap, and the echo of a typed key would start a row below.
  drawOverRow(leadingColumns(text, screen.columns - 1));
  screen.cursorColumn = 1;
  screen.statusShown = true;
  screen.resting.assign(resting);
  finishOperation();
}

bool consoleWriteBreak() {
  settleStatus();
  // On a terminal the break's own "^C" goes where the terminal echoed the
  // key's, over it, and the rest of the row is erased: one "^C", not two.
  if (screen.terminal) screen.out += columnMove(screen.cursorColumn);
  putText("^C");
  if (screen.terminal) screen.out += "\x1b[K";
  lineEnd();
  return finishOperation();
}

}  // namespace kestrel::platform
