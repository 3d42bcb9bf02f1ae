#include "platform/console.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/console_lines.h"
#include "console_capture.h"
#include "platform/process.h"

namespace kestrel {
namespace {

using platform::consoleGoto;
using platform::consoleRow;
using test::ConsoleCapture;

// The console's writes, each of which the capture file takes whole.
void consoleWrite(std::string_view text) {
  EXPECT_TRUE(platform::consoleWrite(text));
}
void consoleWriteLine(std::string_view text) {
  EXPECT_TRUE(platform::consoleWriteLine(text));
}

TEST(ConsoleModelTest, ARowGoesOutOnceTheCursorIsTwoRowsBelowIt) {
  ConsoleCapture console;
  console.start();
  consoleWriteLine("one");
  EXPECT_EQ(console.written(), "");
  consoleWrite("thr");
  EXPECT_EQ(console.written(), "");
  consoleWriteLine("ee");
  EXPECT_EQ(console.written(), "one\n");
  consoleWriteLine("four");
  EXPECT_EQ(console.written(), "one\nthree\n");
  EXPECT_EQ(console.finished(), "one\nthree\nfour\n");
}

TEST(ConsoleModelTest, TextReplacesWhatStandsAtTheCursor) {
  ConsoleCapture console;
  console.start();
  consoleWriteLine("abcdef");
  consoleGoto(3, consoleRow() - 1);
  consoleWrite("XY");
  consoleGoto(10, consoleRow());
  consoleWrite("Z");  // the columns skipped over are blanks
  for (auto [column, row] : {std::pair{0, 1}, {81, 1}, {1, 0}, {1, 26}}) {
    consoleGoto(column, row);  // outside the screen: ignored
  }
  consoleWriteLine("!");
  consoleWriteLine(std::string(200, 'w'));  // a pipe has no right margin
  EXPECT_EQ(console.finished(), "abXYef   Z!\n" + std::string(200, 'w') + "\n");
}

TEST(ConsoleModelTest, TextMovedOntoARowAlreadyWrittenIsDropped) {
  ConsoleCapture console;
  console.start();
  for (const char* line : {"one", "two", "three", "four"}) consoleWriteLine(line);
  consoleGoto(1, 1);
  consoleWrite("lost");
  consoleGoto(1, consoleRow() + 4);
  consoleWriteLine("five");
  EXPECT_EQ(console.finished(), "one\ntwo\nthree\nfour\nfive\n");
}

TEST(ConsoleModelTest, ClearingTheScreenWritesNothing) {
  ConsoleCapture console;
  console.start();
  consoleWriteLine("before");
  consoleWrite("on the row");
  platform::consoleClear();
  consoleWriteLine("after");
  EXPECT_EQ(console.finished(), "before\non the row\nafter\n");
}

TEST(ConsoleTerminalTest, WritesVtSequences) {
  ConsoleCapture console(true, 80, 25);
  console.start();
  writeText("abc");
  consoleGoto(2, consoleRow());
  writeLine("X");
  platform::consoleClear();
  platform::consoleSetIntensity(true);
  writeText("bright");
  platform::consoleSetIntensity(false);
  platform::consoleRestoreAttribute();
  EXPECT_EQ(console.finished(), "abc\x1b[2GX\n\x1b[2J\x1b[H\x1b[1mbright\x1b[22m\x1b[0m");
}

// The status row is drawn over its row from the start and never stays: the
// next operation draws its resting text there and goes on after it. A pipe
// sees nothing of it.
TEST(ConsoleTerminalTest, TheStatusRowRestsAsItsRestingText) {
  ConsoleCapture terminal(true, 20, 25);
  terminal.start();
  platform::consoleShowStatus("Creating  37%", "Creating");
  platform::consoleShowStatus("Creating  38%", "Creating");
  EXPECT_EQ(test::terminalScreen(terminal.written(), 20),
            std::vector<std::string>{"Creating  38%"});
  writeLine(" done");
  // Cut to the width less one column; a resting text that wraps is whole.
  platform::consoleShowStatus("a status row far too wide", "a resting text of 26 chars");
  writeLine("");
  platform::consoleShowStatus("gone", "");
  writeLine("next");
  EXPECT_EQ(terminal.finished(),
            "\rCreating  37%\x1b[K\rCreating  38%\x1b[K"
            "\rCreating\x1b[K done\n"
            "\ra status row far to\x1b[K\ra resting text of 26 chars\x1b[K\n"
            "\rgone\x1b[K\r\x1b[Knext\n");
  EXPECT_EQ(test::terminalScreen(terminal.written(), 20),
            (std::vector<std::string>{"Creating done", "a resting text of 26", " chars", "next"}));

  // A resting text that ends at the last column is not followed by the
  // erase, which would take its last character.
  ConsoleCapture full(true, 10, 25);
  full.start();
  platform::consoleShowStatus("x", "0123456789");
  writeLine("");
  EXPECT_EQ(test::terminalScreen(full.written(), 10), std::vector<std::string>{"0123456789"});

  ConsoleCapture pipe;
  pipe.start();
  writeText("abc");
  writeLine("");
  platform::consoleShowStatus("Creating  37%", "Creating");
  writeLine("d");
  EXPECT_EQ(pipe.finished(), "abc\nd\n");
}

// The break's "^C" covers the one the terminal echoed at the cursor, so
// that one shows; a pipe gets it as a row.
TEST(ConsoleTerminalTest, TheBreakShowsOneCaretC) {
  ConsoleCapture terminal(true, 40, 25);
  terminal.start();
  writeLine("Waiting for a reader of fifo...");
  const std::string before = terminal.written();
  EXPECT_TRUE(platform::consoleWriteBreak());
  const std::string written = terminal.written();
  EXPECT_EQ(written.substr(before.size()), "\x1b[1G^C\x1b[K\n");
  // The terminal's own echo came before the program's.
  EXPECT_EQ(test::terminalScreen(before + "^C" + written.substr(before.size()), 40),
            (std::vector<std::string>{"Waiting for a reader of fifo...", "^C"}));

  ConsoleCapture pipe;
  pipe.start();
  writeLine("Waiting");
  EXPECT_TRUE(platform::consoleWriteBreak());
  EXPECT_EQ(pipe.finished(), "Waiting\n^C\n");
}

// Text cut to columns or bytes ends on a whole character of UTF-8; columns
// are the terminal's: a wide character takes two, a combining mark none.
TEST(ConsoleTextTest, CutsEndOnAWholeCharacter) {
  struct Case {
    const char* name;
    std::string text;
    int columns;
    size_t bytes;
    std::string inColumns;
    std::string inBytes;
  };
  const std::string e = "\xc3\xa9";         // é, 2 bytes
  const std::string euro = "\xe2\x82\xac";  // €, 3 bytes
  const std::string han = "\xe6\x95\xb0";   // 数, 2 columns
  const std::string acute = "\xcc\x81";     // a combining acute accent, no column
  const Case cases[] = {
      {"shorter", "abc", 5, 5, "abc", "abc"},
      {"exact", "abcde", 5, 5, "abcde", "abcde"},
      {"ASCII", "abcdef", 3, 3, "abc", "abc"},
      {"a 2-byte character at the cut", "ab" + e + "d", 3, 3, "ab" + e, "ab"},
      {"a 3-byte character at the cut", "a" + euro + euro, 2, 5, "a" + euro, "a" + euro},
      {"no room", e, 0, 1, "", ""},
      {"wide characters take two columns", han + han + "a", 3, 6, han, han + han},
      {"a wide character that would end past the cut", "a" + han, 2, 4, "a", "a" + han},
      {"a combining mark stays with its character", "e" + acute + "xy", 2, 3, "e" + acute + "x",
       "e" + acute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::leadingColumns(c.text, c.columns), c.inColumns);
    EXPECT_EQ(wholeCharacters(c.text, c.bytes), c.inBytes);
  }
  EXPECT_EQ(platform::textColumns("ab" + han + acute), 4);
  // A console line is cut at 255 bytes, before a character it would split.
  ConsoleCapture pipe;
  pipe.start();
  writeLine(std::string(254, 'a') + e + "b");
  EXPECT_EQ(pipe.finished(), std::string(254, 'a') + "\n");
}

// A waiting line wider than the terminal is shortened to fit, ending in
// "..."; a pipe gets it whole.
TEST(ConsoleTerminalTest, AWaitingLineFitsTheTerminal) {
  const std::string line = "Waiting for another Kestrel run in this directory...";
  test::TerminalCapture terminal(30, 25);
  terminal.start();
  writeLineBeforeWait(line);
  EXPECT_EQ(test::terminalScreen(terminal.written(), 30),
            std::vector<std::string>{"Waiting for another Kestre..."});
  ConsoleCapture pipe;
  pipe.start();
  writeLineBeforeWait(line);
  EXPECT_EQ(pipe.written(), line + "\n");
}

// The width is read from the terminal at every call, so a resize shows.
TEST(ConsoleTerminalTest, InPlaceColumnsFollowAResize) {
  test::TerminalCapture terminal(80, 25);
  terminal.start();
  EXPECT_EQ(platform::consoleInPlaceColumns(), 80);
  terminal.resize(40);
  EXPECT_EQ(platform::consoleInPlaceColumns(), 40);
  terminal.resize(80);
  EXPECT_EQ(platform::consoleInPlaceColumns(), 80);
  ConsoleCapture pipe;
  pipe.start();
  EXPECT_EQ(platform::consoleInPlaceColumns(), 0);
}

// A Ctrl-C that the terminal echoed ("^C") stands past the cursor: the next
// row starts on a fresh row below it. Nothing changes where the terminal
// echoes no control keys, nor on a pipe.
TEST(ConsoleTerminalTest, TheRowAfterAnEchoedCtrlCStartsBelowIt) {
  const struct {
    const char* name;
    bool echoes;
    const char* received;
  } cases[] = {
      {"echoes", true, "done\r\n\r\nnext\r\n"},
      {"no echo", false, "done\r\nnext\r\n"},
  };
  const auto echoed = [] {
    platform::interrupt_detail::record.fetch_or(platform::interrupt_detail::kEchoed);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TerminalCapture terminal(80, 25);
    terminal.echoControlKeys(c.echoes);
    terminal.start();
    consoleWriteLine("done");
    echoed();
    consoleWriteLine("next");
    EXPECT_TRUE(platform::consoleFinish());
    EXPECT_EQ(terminal.written(), c.received);
    EXPECT_FALSE(platform::takeEchoedInterrupt()) << "the echo is taken once";
  }
  ConsoleCapture pipe;
  pipe.start();
  consoleWriteLine("done");
  echoed();
  consoleWriteLine("next");
  EXPECT_EQ(pipe.finished(), "done\nnext\n");
}

}  // namespace
}  // namespace kestrel
