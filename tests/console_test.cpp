#include "platform/console.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/console_lines.h"
#include "base/console_progress.h"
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
  // The cursor starts on the last row, so the status row scrolls up with it.
  // The clock stands still, so no redraw falls due between the steps (the
  // redraws are ConsoleProgressTest's).
  ConsoleProgress progress([] { return uint64_t{0}; });
  progress.passStarted(1);
  progress.stepStarted(SortStep::creatingKeys);
  progress.stepStarted(SortStep::sortingKeys);
  progress.passFinished(1);
  writeLine("");
  platform::consoleClear();
  platform::consoleSetIntensity(true);
  writeText("bright");
  platform::consoleSetIntensity(false);
  platform::consoleRestoreAttribute();
  EXPECT_EQ(console.finished(),
            "Pass 1: Input and Sorting:  \n"
            "\x1b[1A\x1b[29GCreating Keys... "
            " \n\x1b[1A\x1b[28GFirst pass complete.\n"
            "\x1b[2J\x1b[H\x1b[1mbright\x1b[22m\x1b[0m");
}

// Transient text shows on a terminal and is blanked out by whatever the
// console does next; a pipe never sees it.
TEST(ConsoleTerminalTest, TransientTextNeverStays) {
  ConsoleCapture terminal(true, 20, 25);
  terminal.start();
  consoleWrite("abc");
  platform::consoleShowTransient("  37%");
  platform::consoleShowTransient(" 5%");  // covers the one before
  EXPECT_EQ(test::terminalScreen(terminal.written(), 20), std::vector<std::string>{"abc 5%"});
  consoleWrite("d");
  consoleGoto(17, consoleRow());
  platform::consoleShowTransient("12345");  // past the last column: not shown
  platform::consoleShowTransient("1234");
  EXPECT_EQ(test::terminalScreen(terminal.written(), 20),
            std::vector<std::string>{"abcd            1234"});
  EXPECT_EQ(terminal.finished(),
            "abc  37%\x1b[4G 5%  \x1b[4G"  // the transients, the cursor back after "abc"
            "   \x1b[4Gd"                  // blanked out before "d"
            "\x1b[17G"
            "1234\x1b[17G    \x1b[17G");  // blanked out at the end of the process

  ConsoleCapture pipe;
  pipe.start();
  consoleWrite("abc");
  platform::consoleShowTransient("  37%");
  consoleWriteLine("d");
  EXPECT_EQ(pipe.finished(), "abcd\n");
}

// A terminal can be switched to plain rows: from then on it gets what a pipe
// gets, not one control sequence more.
TEST(ConsoleTerminalTest, PlainRowsOnATerminalAreThoseOfAPipe) {
  auto writeRows = [] {
    consoleWriteLine("one");
    consoleWriteLine("two");
    consoleGoto(4, consoleRow() - 1);
    consoleWrite("-and-a-half, a row longer than the terminal is wide");
    consoleWriteLine("");
  };
  ConsoleCapture pipe;
  pipe.start();
  writeRows();
  const std::string plain = pipe.finished();

  ConsoleCapture terminal(true, 20, 25);
  terminal.start();
  EXPECT_EQ(platform::consoleInPlaceColumns(), 20);
  platform::consoleUsePlainRows();  // at column 1: nothing to erase
  EXPECT_EQ(platform::consoleInPlaceColumns(), 0);
  writeRows();
  EXPECT_EQ(terminal.finished(), plain);

  // Switched in the middle of a row, which is erased and starts afresh.
  ConsoleCapture midRow(true, 20, 25);
  midRow.start();
  consoleWrite("gone");
  platform::consoleUsePlainRows();
  writeRows();
  EXPECT_EQ(midRow.finished(), "gone\r\x1b[K" + plain);
}

// The width is read from the terminal at every call, so a resize shows.
TEST(ConsoleTerminalTest, InPlaceColumnsFollowAResize) {
  test::TerminalCapture terminal(80, 25);
  terminal.start();
  EXPECT_EQ(platform::consoleInPlaceColumns(), 80);
  terminal.resize(40);
  EXPECT_EQ(platform::consoleInPlaceColumns(), 40);
  ConsoleCapture pipe;
  pipe.start();
  EXPECT_EQ(platform::consoleInPlaceColumns(), 0);
}

// A Ctrl-C that the terminal echoed ("^C") stands past the cursor: the next
// row starts on a fresh row below it, drawn in place or as plain rows (the
// terminal has the rows written out, and the echo after them). Nothing
// changes where the terminal echoes no control keys, nor on a pipe.
TEST(ConsoleTerminalTest, TheRowAfterAnEchoedCtrlCStartsBelowIt) {
  const struct {
    const char* name;
    bool plainRows;
    bool echoes;
    const char* received;
  } cases[] = {
      {"in place", false, true, "done\r\n\r\nnext\r\n"},
      {"plain rows", true, true, "\r\ndone\r\nnext\r\n"},
      {"in place, no echo", false, false, "done\r\nnext\r\n"},
      {"plain rows, no echo", true, false, "done\r\nnext\r\n"},
  };
  const auto echoed = [] {
    platform::interrupt_detail::record.fetch_or(platform::interrupt_detail::kEchoed);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TerminalCapture terminal(80, 25);
    terminal.echoControlKeys(c.echoes);
    terminal.start();
    if (c.plainRows) platform::consoleUsePlainRows();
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
