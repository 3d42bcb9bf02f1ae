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
  // The status row was not drawn: the process was in the background.
  bool statusHidden = false;
  std::string resting;
  // Plain rows to a file, and standard error a terminal: the status row is
  // drawn there, on a row of its own that nothing else writes to.
  int sideFd = -1;
  int sideColumns = 0;
  bool sideShown = false;
  std::string out;  // bytes of the current operation, written at its end
  bool failed = false;
};

// Code points shown in no column (combining marks, zero-width spaces,
// variation selectors) and in two (East Asian wide and full-width forms,
// most emoji): the ranges that names and messages meet, from the Unicode
// tables. Fixed here rather than read from the C library's locale, so that
// every run cuts rows alike whatever LANG says.
struct CodeRange {
  char32_t first;
  char32_t last;
};
constexpr CodeRange kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED},   {0x0900, 0x0902},
    {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D},   {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},   {0x200B, 0x200F},
    {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302D},   {0x3099, 0x309A},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};
constexpr CodeRange kDoubleWidth[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <size_t n>
bool inRanges(const CodeRange (&ranges)[n], char32_t code) {
  const CodeRange* end = ranges + n;
  const CodeRange* range = std::upper_bound(
      ranges, end, code, [](char32_t c, const CodeRange& r) { return c < r.first; });
  return range != ranges && code <= (range - 1)->last;
}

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

// The UTF-8 character that starts at `at`: its length in bytes and its code
// point (a stray continuation byte is a character of its own).
size_t decodeCharacter(std::string_view text, size_t at, char32_t& code) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  code = length == 1 ? lead : lead & (0x3F >> (length - 1));
  size_t end = at + 1;
  while (end < text.size() && end < at + length &&
         (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    code = (code << 6) | (static_cast<unsigned char>(text[end]) & 0x3F);
    ++end;
  }
  return end - at;
}

void putText(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    char32_t code = 0;
    const size_t length = decodeCharacter(text, at, code);
    if (screen.terminal) {
      // The terminal's cursor moves by the character's columns.
      screen.out.append(text.substr(at, length));
      const int width = characterColumns(code);
      if (width == 0) {
        at += length;
        continue;
      }
      // A wide character that does not fit at the end of a row goes to the
      // next one.
      if (screen.cursorColumn + width - 1 > screen.columns) {
        screen.cursorColumn = 1;
        ++screen.cursorRow;
        scrollToCursor();
      }
      screen.cursorColumn += width;
    } else {
      for (size_t k = at; k < at + length; ++k) {
        if (screen.cursorRow >= screen.firstRow) {
          // A row already written out can no longer change: text moved back
          // onto it is dropped.
          std::string& row = modelRow(screen.cursorRow);
          size_t column = static_cast<size_t>(screen.cursorColumn - 1);
          if (row.size() <= column) row.resize(column + 1, ' ');
          row[column] = text[k];
        }
        ++screen.cursorColumn;
      }
    }
    at += length;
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
//
// A status row that was never drawn (the process was in the background)
// rests on a row of its own below the cursor's, which holds whatever the
// shell and the user put there meanwhile.
void settleStatus() {
  if (!screen.statusShown) return;
  screen.statusShown = false;
  if (screen.statusHidden) {
    screen.statusHidden = false;
    if (screen.resting.empty()) return;
    lineEnd();
  }
  drawOverRow(screen.resting);
  screen.resting.clear();
}

// The status row on standard error goes, leaving its row empty.
void clearSideStatus() {
  if (!screen.sideShown) return;
  screen.sideShown = false;
  if (!writeConsoleBytes(screen.sideFd, "\r\x1b[K")) screen.sideFd = -1;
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
  // Rows to a file while a person watches standard error: the progress is
  // drawn there. Not beside a pipe, whose reader may be writing the rows to
  // the same terminal, nor beside /dev/null, which asks for quiet.
  if (!terminal && isRegularFile(1) && prepareTerminal(2)) useSideStatusForTesting(2);
}

void useSideStatusForTesting(int fd) {
  screen.sideFd = fd;
  screen.sideColumns = kPlainColumns;
  screen.sideShown = false;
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
  clearSideStatus();
  screen.sideFd = -1;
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
  clearSideStatus();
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

bool consoleShowsFile(const File& file) {
  return screen.terminal && file.isTerminal() && terminalShowsFile(screen.fd, file);
}

int consoleInPlaceColumns() {
  if (!screen.terminal) return 0;
  // One system call, made only as often as the caller redraws.
  readTerminalSize(screen.fd, screen.columns, screen.rows);
  scrollToCursor();
  return screen.columns;
}

int characterColumns(char32_t code) {
  if (code < 0x300) return 1;
  if (inRanges(kZeroWidth, code)) return 0;
  return inRanges(kDoubleWidth, code) ? 2 : 1;
}

std::string_view leadingColumns(std::string_view text, int columns) {
  int shown = 0;
  for (size_t at = 0; at < text.size();) {
    char32_t code = 0;
    const size_t length = decodeCharacter(text, at, code);
    shown += characterColumns(code);
    if (shown > columns) return text.substr(0, at);
    at += length;
  }
  return text;
}

int textColumns(std::string_view text) {
  int shown = 0;
  for (size_t at = 0; at < text.size();) {
    char32_t code = 0;
    at += decodeCharacter(text, at, code);
    shown += characterColumns(code);
  }
  return shown;
}

bool consoleInForeground() {
  if (screen.terminal) return terminalInForeground(screen.fd);
  return screen.sideFd < 0 || terminalInForeground(screen.sideFd);
}

int consoleSideColumns() {
  if (screen.terminal || screen.sideFd < 0) return 0;
  int rows = 0;
  readTerminalSize(screen.sideFd, screen.sideColumns, rows);
  return screen.sideColumns;
}

void consoleShowSideStatus(std::string_view text, bool keep) {
  if (screen.terminal || screen.sideFd < 0) return;
  if (!terminalInForeground(screen.sideFd)) {
    if (keep) clearSideStatus();
    return;
  }
  std::string bytes = "\r";
  bytes.append(leadingColumns(text, screen.sideColumns - 1));
  bytes += "\x1b[K";
  if (keep) bytes += "\n";
  screen.sideShown = !keep;
  if (!writeConsoleBytes(screen.sideFd, bytes)) screen.sideFd = -1;
}

void consoleShowStatus(std::string_view text, std::string_view resting) {
  if (!screen.terminal) return;
  // A job in the background draws nothing over the shell's prompt; what
  // the row rests as goes on a row of its own once something follows.
  screen.statusHidden = !terminalInForeground(screen.fd);
  if (screen.statusHidden) {
    screen.statusShown = true;
    screen.resting.assign(resting);
    return;
  }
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
