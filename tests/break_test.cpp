#include "base/break_hook.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "abort_test_support.h"
#include "base/abort.h"
#include "base/console_lines.h"
#include "console_capture.h"
#include "interrupt_test_support.h"
#include "platform/files.h"
#include "platform/process.h"
#include "test_support.h"

namespace kestrel {
namespace {

using platform::InterruptHandling;
using platform::interruptHandling;
using platform::InterruptKind;
using test::ConsoleCapture;
using test::Interrupt;
using test::kInterruptedBlock;

// What handles Ctrl-C when the process ends: the console's handling, once
// the hook is removed, or nothing, once the interrupt window is closed.
const char* breakHandling() {
  switch (interruptHandling(InterruptKind::breakKey)) {
    case InterruptHandling::console:
      return "hook removed";
    case InterruptHandling::ignored:
      return "interrupts ignored";
    default:
      return "hook left in place";
  }
}

// Runs `body` in a death-test child that starts as the program does, the
// console's break handling in force, with a step of the cleanup list that
// reports on standard error how Ctrl-C was handled at the end (`atTheEnd`).
// Returns what the console wrote.
std::string runChild(const std::function<void()>& body, int exitCode,
                     const char* atTheEnd = "hook removed") {
  ConsoleCapture console;
  EXPECT_EXIT(
      {
        for (int signal : test::interruptSignals()) std::signal(signal, SIG_DFL);
        platform::initProcess();
        console.start();
        if (!platform::addCleanupStep([] { platform::writeStandardError(breakHandling()); })) {
          _exit(125);
        }
        body();
      },
      ::testing::ExitedWithCode(exitCode), std::string("^") + atTheEnd + "$");
  return console.written();
}

// An interrupt only marks the run; the next safe point ends it with the
// abort block of code 2, and the interrupt's own exit code.
TEST(BreakTest, AnInterruptInsideTheWindowEndsTheRunAtTheNextSafePoint) {
  for (const Interrupt& i : test::allInterrupts()) {
    SCOPED_TRACE(i.name);
    static int signal;
    signal = i.signal;
    EXPECT_EQ(runChild(
                  [] {
                    installBreakHook();
                    std::raise(signal);
                    writeLine("sorting goes on");
                    stopIfInterrupted();
                    writeLine("never shown");
                  },
                  i.exitCode, "interrupts ignored"),
              "sorting goes on\n" + kInterruptedBlock);
  }
}

// The first interrupt decides, and none that follows cuts the end short.
TEST(BreakTest, ASecondInterruptChangesNothing) {
  EXPECT_EQ(runChild(
                [] {
                  installBreakHook();
                  std::raise(SIGTERM);
                  std::raise(SIGINT);
                  ASSERT_TRUE(platform::addCleanupStep([] {
                    std::raise(SIGHUP);
                    std::raise(SIGINT);
                  }));
                  stopIfInterrupted();
                },
                143, "interrupts ignored"),
            kInterruptedBlock);
}

// Before the sort only the requests to end are the run's own; Ctrl-C keeps
// the console's handling.
TEST(BreakTest, BeforeTheSortARequestToEndIsRecordedAndCtrlCIsTheConsoles) {
  EXPECT_EQ(runChild(
                [] {
                  installEndRequestHook();
                  std::raise(SIGHUP);
                  writeLine("opening the destination");
                  stopIfInterrupted();
                },
                129, "interrupts ignored"),
            "opening the destination\n" + kInterruptedBlock);
  EXPECT_EQ(runChild(
                [] {
                  installEndRequestHook();
                  std::raise(SIGINT);
                  stopIfInterrupted();
                  writeLine("Pass 1: Input and Sorting:  ");
                },
                255),
            "^C\n");
}

// Once the sorted output is in place, an interrupt (also one recorded just
// before) ends nothing, and the run completes as if none had come.
TEST(BreakTest, AnInterruptOnceTheOutputIsInPlaceChangesNothing) {
  EXPECT_EQ(runChild(
                [] {
                  installBreakHook();
                  std::raise(SIGINT);
                  closeInterruptWindow();
                  stopIfInterrupted();
                  for (int signal : test::interruptSignals()) std::raise(signal);
                  stopIfInterrupted();
                  writeLine("Kestrel Complete.");
                  platform::exitProcess(0);
                },
                0, "interrupts ignored"),
            "Kestrel Complete.\n");
}

// Once the last record is written, the first Ctrl-C is held: no safe point
// ends the run for it, and the run completes. A second Ctrl-C, or a request
// to end, ends it at the next safe point with its usual code.
TEST(BreakTest, AHeldCtrlCLetsTheRunCompleteAndASecondInterruptEndsIt) {
  const std::string saving = "saving the destination\n";
  static const struct Case {
    const char* name;
    std::vector<int> signals;
    int exitCode;
  } cases[] = {
      {"one Ctrl-C", {SIGINT}, 0},
      {"Ctrl-C twice", {SIGINT, SIGINT}, 2},
      {"SIGTERM", {SIGTERM}, 143},
      {"Ctrl-C, then SIGHUP", {SIGINT, SIGHUP}, 129},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static const Case* current;
    current = &c;
    EXPECT_EQ(runChild(
                  [] {
                    installBreakHook();
                    holdBreak();
                    for (int signal : current->signals) std::raise(signal);
                    writeLine("saving the destination");
                    stopIfInterrupted();
                    closeInterruptWindow();
                    writeLine("Kestrel Complete.");
                    platform::exitProcess(0);
                  },
                  c.exitCode, "interrupts ignored"),
              saving + (c.exitCode == 0 ? "Kestrel Complete.\n" : kInterruptedBlock));
  }
}

// A run started with interrupts ignored (nohup, a background job of a
// script) keeps them ignored: with the hook, and after it is removed, where
// a SIGTERM would otherwise end the process and a Ctrl-C give 255.
TEST(BreakTest, AnInterruptIgnoredAtTheStartStaysIgnored) {
  EXPECT_EXIT(
      {
        for (int signal : test::interruptSignals()) std::signal(signal, SIG_IGN);
        platform::initProcess();
        installBreakHook();
        for (int signal : test::interruptSignals()) std::raise(signal);
        stopIfInterrupted();
        removeBreakHook();
        for (int signal : test::interruptSignals()) std::raise(signal);
        platform::exitProcess(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The end of the process is never cut short: an interrupt that comes while
// it runs, with the default disposition, neither ends it early nor changes
// its exit code, and the registered files still go.
TEST(BreakTest, TheEndOfTheProcessHoldsInterruptsBack) {
  test::ScratchDir dir;
  const std::string leftover = dir.file("unfinished");
  static const std::string* name;
  name = &leftover;
  EXPECT_EXIT(
      {
        for (int signal : test::interruptSignals()) std::signal(signal, SIG_DFL);
        test::writeFile(*name, "partial");
        platform::registerForRemoval(*name, platform::identityOf(*name));
        ASSERT_TRUE(platform::addCleanupStep([] {
          for (int signal : test::interruptSignals()) std::raise(signal);
        }));
        platform::exitProcess(7);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_FALSE(test::fileExists(leftover));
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

// The end of the process holds every interrupt back itself: the hook may
// stay in place.
TEST(BreakTest, ABreakJustBeforeTheWindowTakesEffectAtTheNextConsoleWrite) {
  EXPECT_EQ(runChild(
                [] {
                  std::raise(SIGINT);
                  installBreakHook();
                  writeLine("Pass 1: Input and Sorting:  ");
                },
                255, "hook left in place"),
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

TEST(BreakTest, AnAbortAndARuntimeStopGiveCtrlCBackToTheConsole) {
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

// In this process: the hooks switch the handling of Ctrl-C and of the
// requests to end to the run's and back, and leave a closed window closed.
TEST(BreakTest, InstallAndRemoveAreIdempotent) {
  const auto handling = [] {
    return std::pair(interruptHandling(InterruptKind::breakKey),
                     interruptHandling(InterruptKind::endRequest));
  };
  using Handlings = std::pair<InterruptHandling, InterruptHandling>;
  const Handlings before{InterruptHandling::console, InterruptHandling::system};
  platform::setInterruptHandling(InterruptKind::breakKey, InterruptHandling::console);
  platform::setInterruptHandling(InterruptKind::endRequest, InterruptHandling::system);
  removeBreakHook();
  EXPECT_EQ(handling(), before);
  installEndRequestHook();
  EXPECT_EQ(handling(), Handlings(InterruptHandling::console, InterruptHandling::run))
      << "Ctrl-C keeps its handling before the sort";
  installBreakHook();
  installBreakHook();
  EXPECT_EQ(handling(), Handlings(InterruptHandling::run, InterruptHandling::run));
  removeBreakHook();
  EXPECT_EQ(handling(), before);
  removeBreakHook();
  EXPECT_EQ(handling(), before);
  installBreakHook();
  EXPECT_EQ(handling(), Handlings(InterruptHandling::run, InterruptHandling::run))
      << "a removed hook can be installed again";
  holdBreak();
  EXPECT_EQ(handling(), Handlings(InterruptHandling::held, InterruptHandling::run))
      << "after the last record";
  removeBreakHook();
  EXPECT_EQ(handling(), before) << "a held break is handed back too";
  holdBreak();
  EXPECT_EQ(handling(), before) << "only the run's break is held";
  installBreakHook();
  closeInterruptWindow();
  removeBreakHook();
  EXPECT_EQ(handling(), Handlings(InterruptHandling::ignored, InterruptHandling::ignored))
      << "a closed window stays closed";
  platform::setInterruptHandling(InterruptKind::breakKey, InterruptHandling::system);
  platform::setInterruptHandling(InterruptKind::endRequest, InterruptHandling::system);
}

}  // namespace
}  // namespace kestrel
