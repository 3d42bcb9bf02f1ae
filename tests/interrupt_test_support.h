// The end of a run that an interrupt stopped, and the interrupts of a sort
// (POSIX signals).
#pragma once

#include <csignal>
#include <string>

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
