// Death tests of the two roads out of a run, the numbered abort and the
// run-time stop: the child writes its console to standard error, where
// EXPECT_EXIT looks for the message.
#pragma once

#include <gtest/gtest.h>

#include "platform/console.h"

#define EXPECT_RUN_ENDS(statement, code, message)                      \
  EXPECT_EXIT(                                                         \
      {                                                                \
        ::kestrel::platform::resetConsoleForTesting(2, false, 80, 25); \
        statement;                                                     \
      },                                                               \
      ::testing::ExitedWithCode(code), message)
