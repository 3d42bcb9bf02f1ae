// Death tests of the two roads out of a run, the numbered abort and the
// run-time stop: the child writes its console to standard error, where
// EXPECT_EXIT looks for the message. And the end of a run an interrupt
// stopped.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "platform/console.h"

#define EXPECT_RUN_ENDS(statement, code, message)                      \
  EXPECT_EXIT(                                                         \
      {                                                                \
        ::kestrel::platform::resetConsoleForTesting(2, false, 80, 25); \
        statement;                                                     \
      },                                                               \
      ::testing::ExitedWithCode(code), message)

namespace kestrel::test {

// The end of a run that an interrupt stopped, as the console writes it.
inline const std::string kInterruptedBlock =
    "\nKestrel aborting...\nUser interupted.  Ctrl-Break was pressed.\nFor help, enter:  kestrel "
    "/?\n";

// The three interrupts of a sort and the exit codes they end it with.
struct Interrupt {
  const char* name;
  int signal;
  int exitCode;
};
inline constexpr Interrupt kInterrupts[] = {
    {"Ctrl-C", SIGINT, 2}, {"SIGTERM", SIGTERM, 143}, {"SIGHUP", SIGHUP, 129}};

}  // namespace kestrel::test
