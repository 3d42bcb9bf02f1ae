// The end of a run that an interrupt stopped, and the interrupts of a sort
// (POSIX signals).
#pragma once

#include <csignal>
#include <iterator>
#include <string>
#include <vector>

namespace kestrel::test {

// The end of a run that an interrupt stopped, as the console writes it.
inline const std::string kInterruptedBlock =
    "\nKestrel aborting...\nUser interupted.  Ctrl-Break was pressed.\nFor help, enter:  kestrel "
    "/?\n";

// The three interrupts of a sort that a user makes most and the exit codes
// they end it with.
struct Interrupt {
  const char* name;
  int signal;
  int exitCode;
};
inline constexpr Interrupt kInterrupts[] = {
    {"Ctrl-C", SIGINT, 2}, {"SIGTERM", SIGTERM, 143}, {"SIGHUP", SIGHUP, 129}};
// The other signals that end a sort as SIGTERM does, each with 128 + its
// number on Linux, where their default would leave the run's files behind.
inline constexpr Interrupt kOtherEndRequests[] = {
    {"SIGQUIT", SIGQUIT, 131}, {"SIGUSR1", SIGUSR1, 138}, {"SIGUSR2", SIGUSR2, 140},
    {"SIGALRM", SIGALRM, 142}, {"SIGXCPU", SIGXCPU, 152}, {"SIGVTALRM", SIGVTALRM, 154},
    {"SIGPROF", SIGPROF, 155}};

// Every signal that interrupts a run: those of both tables.
inline std::vector<Interrupt> allInterrupts() {
  std::vector<Interrupt> all(std::begin(kInterrupts), std::end(kInterrupts));
  all.insert(all.end(), std::begin(kOtherEndRequests), std::end(kOtherEndRequests));
  return all;
}
// Their signal numbers, e.g. to give each its default disposition in a child.
inline std::vector<int> interruptSignals() {
  std::vector<int> signals;
  for (const Interrupt& i : allInterrupts()) signals.push_back(i.signal);
  return signals;
}

}  // namespace kestrel::test
