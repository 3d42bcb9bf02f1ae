#include "base/break_hook.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

#include "base/abort.h"
#include "base/console_lines.h"
#include "console_capture.h"
#include "platform/process.h"

namespace kestrel {
namespace {

using platform::breakVector;
using test::ConsoleCapture;

// The console's break handling, as the child's start put it in place.
platform::BreakHandler consoleHandler = nullptr;

// Runs `body` in a death-test child that starts as the program does: the
// console's break handling in force, an exit procedure that reports on
// standard error whether the break hook outlived the run, and the exit step
// in front of it. Returns what the console wrote.
std::string runChild(const std::function<void()>& body, int exitCode) {
  ConsoleCapture console;
  EXPECT_EXIT(
      {
        platform::initProcess();
        consoleHandler = breakVector();
        console.start();
        platform::setExitProcedure([] {
          bool removed = breakVector() == consoleHandler;
          platform::writeStandardError(removed ? "hook removed" : "hook left in place");
        });
        installExitStep();
        body();
      },
      ::testing::ExitedWithCode(exitCode), "^hook removed$");
  return console.written();
}

TEST(BreakTest, ABreakInsideTheWindowIsAbsorbed) {
  EXPECT_EQ(runChild(
                [] {
                  installBreakHook();
                  std::raise(SIGINT);
                  writeLine("sorting goes on");
                  removeBreakHook();
                  writeLine("done");
                  platform::exitProcess(0);
                },
                0),
            "sorting goes on\ndone\n");
}

TEST(BreakTest, ABreakOutsideTheWindowEndsTheRunAtTheNextConsoleWrite) {
  EXPECT_EQ(runChild(
                [] {
                  writeLine("before");
                  std::raise(SIGINT);
                  writeLine("never shown");
                },
                255),
            "before\n^C\n");
}

TEST(BreakTest, ABreakJustBeforeTheWindowTakesEffectAtTheNextConsoleWrite) {
  EXPECT_EQ(runChild(
                [] {
                  std::raise(SIGINT);
                  installBreakHook();
                  writeLine("Pass 1: Input and Sorting:  ");
                },
                255),
            "^C\n");
}

TEST(BreakTest, ABreakStillRecordedAtTheEndOfTheProcessEndsWith255) {
  EXPECT_EQ(runChild(
                [] {
                  std::raise(SIGINT);
                  platform::exitProcess(0);
                },
                255),
            "^C\n");
}

// A sleep never outlasts a Ctrl-C: neither one recorded before it nor one
// that comes as it starts (held back here until the sleep lets it in).
TEST(BreakTest, ABreakEndsASleepAtOnce) {
  struct Case {
    const char* when;
    void (*sendBreak)();
  } cases[] = {
      {"recorded before the sleep", [] { std::raise(SIGINT); }},
      {"coming as the sleep starts",
       [] {
         sigset_t breakOnly;
         sigemptyset(&breakOnly);
         sigaddset(&breakOnly, SIGINT);
         pthread_sigmask(SIG_BLOCK, &breakOnly, nullptr);
         std::raise(SIGINT);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    EXPECT_EQ(runChild(
                  [&c] {
                    if (!platform::sleepUnlessBreak(1)) _exit(3);  // no break yet
                    c.sendBreak();
                    // A sleep that missed the break ends the child with 4, a
                    // minute later.
                    if (platform::sleepUnlessBreak(60000)) _exit(4);
                    platform::takePendingBreak();
                  },
                  255),
              "^C\n");
  }
}

TEST(BreakTest, TheExitStepRunsAtAnAbortAndARuntimeStop) {
  EXPECT_EQ(
      runChild(
          [] {
            installBreakHook();
            abortRun(error::kInvalidFormat);
          },
          40),
      "\nKestrel aborting...\nInvalid file format parameter.\nFor help, enter:  kestrel /?\n");
  EXPECT_EQ(runChild(
                [] {
                  installBreakHook();
                  runtimeStop(203, "out of memory");
                },
                203),
            "Runtime error 203: out of memory\n");
}

void otherHandler(int) {}

// In this process: the hook switches the SIGINT handler and back, to
// whatever handler it found.
TEST(BreakTest, InstallAndRemoveAreIdempotent) {
  platform::setBreakVector(otherHandler);
  removeBreakHook();
  EXPECT_EQ(breakVector(), &otherHandler);
  installBreakHook();
  installBreakHook();
  EXPECT_EQ(breakVector(), &onBreak);
  removeBreakHook();
  EXPECT_EQ(breakVector(), &otherHandler);
  removeBreakHook();
  EXPECT_EQ(breakVector(), &otherHandler);
  installBreakHook();
  EXPECT_EQ(breakVector(), &onBreak) << "a removed hook can be installed again";
  removeBreakHook();

  installExitStep();
  installBreakHook();
  exitStep();
  EXPECT_EQ(breakVector(), &otherHandler);
  EXPECT_EQ(platform::exitProcedure(), nullptr) << "the exit step puts back the one before it";
  platform::setBreakVector(SIG_DFL);
}

}  // namespace
}  // namespace kestrel
