#include "base/abort.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/console_lines.h"
#include "console_capture.h"
#include "platform/process.h"

namespace kestrel {
namespace {

using test::ConsoleCapture;

struct AbortCase {
  int code;
  std::string name;  // the name joined to the message of codes 20 and 30
  std::string message;
};

TEST(AbortMessageTest, EveryCode) {
  const AbortCase cases[] = {
      {2, "", "User interupted.  Ctrl-Break was pressed."},
      {10, "IGNORED", "Insufficient memory."},
      {11, "", "Insufficient number of Files avalible."},
      {20, "DATA.TXT", "File not found: DATA.TXT"},
      {21, "", "No files found for given filespec."},
      {22, "", "Invalid input files.  No files found."},
      {23, "", "Too many input files."},
      {24, "", "Ilegal dBASE file."},
      {30, "OUT.TXT", "Invalid output fileOUT.TXT"},
      {40, "", "Invalid file format parameter."},
      {41, "", "Record length is too long."},
      {51, "", "Invalid value for key position."},
      {52, "", "Invalid value for key length."},
      {53, "", "Key goes beyond end of record."},
      {0, "", "Unknown Error Code Encountered."},
      {1, "", "Unknown Error Code Encountered."},
      {12, "", "Unknown Error Code Encountered."},
      {31, "OUT.TXT", "Unknown Error Code Encountered."},
      {255, "", "Unknown Error Code Encountered."},
  };
  for (const AbortCase& c : cases) {
    EXPECT_EQ(abortMessage(static_cast<ErrorCode>(c.code), c.name), c.message) << "code " << c.code;
  }
}

TEST(AbortMessageTest, AJoinedLineIsCutAt255) {
  const std::string name(300, 'n');
  EXPECT_EQ(abortMessage(error::kFileNotFound, name), "File not found: " + name.substr(0, 239));
  EXPECT_EQ(abortMessage(error::kInvalidOutputFile, name),
            "Invalid output file" + name.substr(0, 236));
}

TEST(AbortRunTest, WritesTheBlockAndEndsWithTheCode) {
  const AbortCase cases[] = {
      {30, "OUT.TXT", "Invalid output fileOUT.TXT"},
      {53, "", "Key goes beyond end of record."},
      {99, "", "Unknown Error Code Encountered."},
  };
  for (const AbortCase& c : cases) {
    SCOPED_TRACE(c.code);
    ConsoleCapture console;
    EXPECT_EXIT(
        {
          console.start();
          abortRun(static_cast<ErrorCode>(c.code), c.name);
        },
        ::testing::ExitedWithCode(c.code), "");
    // The first line holds one blank, which a screen does not show.
    EXPECT_EQ(console.written(),
              "\nKestrel aborting...\n" + c.message + "\nFor help, enter:  kestrel /?\n");
  }
}

TEST(RuntimeStopTest, WritesOneLineAndEndsWithTheNumber) {
  ConsoleCapture console;
  EXPECT_EXIT(
      {
        console.start();
        runtimeStop(101, "disk full while writing $SortKey.3");
      },
      ::testing::ExitedWithCode(101), "");
  EXPECT_EQ(console.written(), "Runtime error 101: disk full while writing $SortKey.3\n");
}

TEST(RuntimeStopTest, ClosesAStatusRowAndNamesTheFile) {
  ConsoleCapture console;
  EXPECT_EXIT(
      {
        console.start();
        writeText("Pass 1: Input and Sorting:  Creating Keys... ");
        fileStop(platform::IoResult{0, platform::kAccessDenied, "opening"}, "IN.TXT");
      },
      ::testing::ExitedWithCode(5), "");
  EXPECT_EQ(console.written(),
            "Pass 1: Input and Sorting:  Creating Keys...\n"
            "Runtime error 5: file access denied while opening IN.TXT\n");
}

TEST(RuntimeStopTest, AWriteThatCannotStoreItsBytesIs101) {
  ConsoleCapture console;
  EXPECT_EXIT(
      {
        console.start();
        platform::File full;
        ASSERT_TRUE(full.openForWriting("/dev/full").ok());
        std::string block(70000, 'x');
        writeOrStop(full, block.data(), block.size());
      },
      ::testing::ExitedWithCode(101), "");
  EXPECT_EQ(console.written(), "Runtime error 101: disk full while writing /dev/full\n");
}

// In a death-test child: the console becomes a pipe that nobody reads.
void consoleToAClosedPipe() {
  platform::initProcess();  // a closed pipe is then a failed write, not SIGPIPE
  int ends[2];
  if (pipe(ends) != 0) _exit(1);
  ::close(ends[0]);
  platform::resetConsoleForTesting(ends[1], false, 80, 25);
}

TEST(RuntimeStopTest, AConsoleThatCannotBeWrittenIsAWriteFault) {
  // The report then goes to standard error, which the death test matches.
  EXPECT_EXIT(
      {
        consoleToAClosedPipe();
        // A row goes out once the cursor stands two rows below it.
        for (int i = 0; i < 3; ++i) writeLine("nobody reads this");
      },
      ::testing::ExitedWithCode(29),
      "^Runtime error 29: write fault while writing to the console\n$");
}

// The console's last rows go out only as the process ends: a console that
// fails then still makes the end the run-time stop 29, whatever code the run
// ended with; a run-time stop whose own line fails there keeps its code and
// shows that line on standard error.
TEST(RuntimeStopTest, AConsoleThatFailsAtTheEndOfTheRun) {
  struct Case {
    const char* name;
    void (*end)();
    int exitCode;
    const char* report;
  } cases[] = {
      {"an ordinary end", [] { endRun(0); }, 29,
       "Runtime error 29: write fault while writing to the console\n"},
      {"an abort", [] { abortRun(error::kInvalidFormat); }, 29,
       "Runtime error 29: write fault while writing to the console\n"},
      {"a run-time stop", [] { runtimeStop(101, "disk full while writing OUT.TXT"); }, 101,
       "Runtime error 101: disk full while writing OUT.TXT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          consoleToAClosedPipe();
          writeLine("held until the end");  // no row has gone out yet
          c.end();
        },
        ::testing::ExitedWithCode(c.exitCode), std::string("^") + c.report + "$");
  }
}

}  // namespace
}  // namespace kestrel
