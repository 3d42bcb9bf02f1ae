// The console on Windows. A stream is a console when GetConsoleMode succeeds
// on its handle (NUL, which the C library takes for a character device, is
// none). A console is sent the VT sequences of the screen model once
// ENABLE_VIRTUAL_TERMINAL_PROCESSING is set (Windows 10 and later); where it
// cannot be set, the same few sequences are carried out with the console
// API. Text reaches a console as UTF-16 (WriteConsoleW), so that UTF-8 names
// show whatever the console's code page is, and the user's code page is left
// alone. A pipe or a file is written with WriteFile: the UTF-8 bytes, rows
// ended by CR LF, never a control sequence.

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/console.h"
#include "platform/console_internal.h"
#include "platform/console_win32.h"
#include "platform/wide_names_win32.h"

namespace kestrel::platform {

extern const char kPlainRowEnd[] = "\r\n";

namespace {

struct Stream {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool console = false;
  bool vt = false;  // the console carries out the VT sequences itself
  DWORD originalMode = 0;
  bool modeChanged = false;
  WORD originalAttributes = 0;
};

// Standard output and standard error, once looked at; a test's stream is
// looked at on every write.
Stream standardStreams[2];
bool standardStreamKnown[2] = {false, false};

HANDLE handleOf(int stream) {
  if (stream == 1) return GetStdHandle(STD_OUTPUT_HANDLE);
  if (stream == 2) return GetStdHandle(STD_ERROR_HANDLE);
  return reinterpret_cast<HANDLE>(_get_osfhandle(stream));
}

Stream lookAt(int stream) {
  Stream s;
  s.handle = handleOf(stream);
  DWORD mode = 0;
  s.console = s.handle != INVALID_HANDLE_VALUE && s.handle != nullptr &&
              GetConsoleMode(s.handle, &mode) != 0;
  if (s.console) {
    s.originalMode = mode;
    s.vt = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(s.handle, &info)) s.originalAttributes = info.wAttributes;
  }
  return s;
}

Stream& streamOf(int stream, Stream& scratch) {
  if (stream == 1 || stream == 2) {
    const int i = stream - 1;
    if (!standardStreamKnown[i]) {
      standardStreams[i] = lookAt(stream);
      standardStreamKnown[i] = true;
    }
    return standardStreams[i];
  }
  scratch = lookAt(stream);
  return scratch;
}

bool writeFileBytes(HANDLE handle, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = DWORD(std::min<size_t>(bytes.size() - done, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

// In pieces of at most 8 KiB characters, never between the halves of a
// surrogate pair: older consoles refuse a single large write.
bool writeConsoleText(HANDLE handle, std::string_view text) {
  if (text.empty()) return true;
  const std::wstring wide = wideName(text);
  if (wide.empty()) return false;
  size_t done = 0;
  while (done < wide.size()) {
    size_t chunk = std::min<size_t>(wide.size() - done, 8192);
    if (done + chunk < wide.size() && IS_HIGH_SURROGATE(wide[done + chunk - 1])) --chunk;
    DWORD written = 0;
    if (!WriteConsoleW(handle, wide.data() + done, DWORD(chunk), &written, nullptr) ||
        written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

// Blanks in the current attribute over `count` cells from `from`.
void blankCells(HANDLE handle, COORD from, DWORD count, WORD attributes) {
  DWORD done = 0;
  FillConsoleOutputCharacterW(handle, L' ', count, from, &done);
  FillConsoleOutputAttribute(handle, attributes, count, from, &done);
}

// One sequence "ESC [ parameter final" of the screen model, with the console
// API. Moves stay inside the window, as a terminal keeps them.
void carryOut(const Stream& s, int parameter, char final) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(s.handle, &info)) return;
  COORD cursor = info.dwCursorPosition;
  const SMALL_RECT window = info.srWindow;
  const int count = std::max(parameter, 1);
  switch (final) {
    case 'A':
      cursor.Y = SHORT(std::max<int>(window.Top, cursor.Y - count));
      SetConsoleCursorPosition(s.handle, cursor);
      break;
    case 'B':
      cursor.Y = SHORT(std::min<int>(window.Bottom, cursor.Y + count));
      SetConsoleCursorPosition(s.handle, cursor);
      break;
    case 'G':
      cursor.X = SHORT(std::min<int>(info.dwSize.X, count) - 1);
      SetConsoleCursorPosition(s.handle, cursor);
      break;
    case 'H':
      SetConsoleCursorPosition(s.handle, COORD{window.Left, window.Top});
      break;
    case 'J': {
      const DWORD width = DWORD(info.dwSize.X);
      const DWORD height = DWORD(window.Bottom - window.Top) + 1;
      blankCells(s.handle, COORD{0, window.Top}, width * height, info.wAttributes);
      break;
    }
    case 'K':
      blankCells(s.handle, cursor, DWORD(info.dwSize.X - cursor.X), info.wAttributes);
      break;
    case 'm': {
      WORD attributes = info.wAttributes;
      if (parameter == 1) attributes |= FOREGROUND_INTENSITY;
      if (parameter == 22) attributes &= WORD(~FOREGROUND_INTENSITY);
      if (parameter == 0) attributes = s.originalAttributes;
      SetConsoleTextAttribute(s.handle, attributes);
      break;
    }
    default:
      break;
  }
}

// The bytes of the screen model on a console without VT processing: text
// between the sequences is written, the sequences are carried out.
bool writeThroughConsoleApi(const Stream& s, std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t escape = bytes.find('\x1b', i);
    const size_t textEnd = escape == std::string_view::npos ? bytes.size() : escape;
    if (!writeConsoleText(s.handle, bytes.substr(i, textEnd - i))) return false;
    i = textEnd;
    if (i == bytes.size()) break;
    // ESC '[' digits final
    size_t j = i + 1;
    if (j < bytes.size() && bytes[j] == '[') ++j;
    int parameter = 0;
    while (j < bytes.size() && bytes[j] >= '0' && bytes[j] <= '9') {
      parameter = parameter * 10 + (bytes[j] - '0');
      ++j;
    }
    if (j < bytes.size()) carryOut(s, parameter, bytes[j]);
    i = j + 1;
  }
  return true;
}

}  // namespace

bool writeConsoleBytes(int stream, std::string_view bytes) {
  Stream scratch;
  const Stream& s = streamOf(stream, scratch);
  if (s.handle == INVALID_HANDLE_VALUE || s.handle == nullptr) return false;
  if (!s.console) return writeFileBytes(s.handle, bytes);
  if (s.vt) return writeConsoleText(s.handle, bytes);
  return writeThroughConsoleApi(s, bytes);
}

bool prepareTerminal(int stream) {
  Stream scratch;
  Stream& s = streamOf(stream, scratch);
  if (!s.console || s.vt) return s.console;
  // Processed output, so that a line end also goes back to column 1.
  const DWORD wanted =
      s.originalMode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
  DWORD mode = 0;
  if (SetConsoleMode(s.handle, wanted) && GetConsoleMode(s.handle, &mode) &&
      (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
    s.vt = true;
    s.modeChanged = true;
  }
  return true;
}

// The width of the screen buffer, where a console wraps; the height of the
// window, which is what the user sees.
void readTerminalSize(int stream, int& columns, int& rows) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(handleOf(stream), &info) && info.dwSize.X > 0) {
    columns = info.dwSize.X;
    rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  }
}

// The console of Windows writes no "^C" for a Ctrl-C that a program handles.
bool terminalEchoesControlKeys(int) {
  return false;
}

// A process has one console: a file that is a console is the one the
// console's stream, a console too, shows.
bool terminalShowsFile(int, const File& file) {
  return file.isTerminal();
}

bool isRegularFile(int stream) {
  return GetFileType(handleOf(stream)) == FILE_TYPE_DISK;
}

// A Windows console has no background jobs.
bool terminalInForeground(int) {
  return true;
}

// In the reverse order of the changes: standard error may share the screen
// buffer of standard output, whose mode was set first.
void restoreConsoleModes() {
  for (int i = 1; i >= 0; --i) {
    Stream& s = standardStreams[i];
    if (s.modeChanged) SetConsoleMode(s.handle, s.originalMode);
    s.modeChanged = false;
  }
}

void writeStandardError(std::string_view text) {
  writeConsoleBytes(2, text);
}

}  // namespace kestrel::platform
