// Test helpers for Windows only: kestrel.exe running in the background, held
// at a known point of its run, and the console's control events sent to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kestrel::test {

// kestrel.exe started with `args` in directory `cwd`, standard input from
// NUL, standard output and error on pipes that threads of this process read.
// It shares this process's console (see attachConsole), so that a control
// event sent to the console reaches it; with `newProcessGroup` it leads a
// process group of its own (CREATE_NEW_PROCESS_GROUP), which starts with
// Ctrl-C disabled, as Windows starts every such group.
//
// Standard output can be held: once what it has written holds `holdAfter`,
// nothing more is read until resumeOutput(). Standard output is a pipe of a
// one-byte buffer, so the run's next console row then waits in its write
// until it is read: the run can get no further. A run still going when the
// object goes is ended (TerminateProcess).
class BackgroundKestrel {
 public:
  struct Options {
    bool newProcessGroup = false;
    std::string holdAfter;  // empty: standard output is read as it comes
  };

  BackgroundKestrel(const std::vector<std::string>& args, const std::string& cwd,
                    const Options& options);
  ~BackgroundKestrel();
  BackgroundKestrel(const BackgroundKestrel&) = delete;
  BackgroundKestrel& operator=(const BackgroundKestrel&) = delete;

  bool started() const;
  // The process id, which is also the id of its group when it leads one.
  unsigned long id() const;
  // Waits until standard output holds `text` (up to 60 seconds, a guard
  // against a hang); false when the run ended first or the time ran out.
  bool waitForOutput(const std::string& text);
  // Standard output is read again, to its end.
  void resumeOutput();
  // Reads standard output again (resumeOutput) and waits for the end of the
  // run (up to 120 seconds, then it is ended); its exit code.
  int finish();
  // Standard output and error so far; complete once finish() returned.
  std::string out() const;
  std::string err() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Gives this process a console that it shares with no program but those it
// starts (a test that ctest runs has none, or ctest's), so that a control
// event sent to it reaches only them. The test's own output must not be on
// the console it had: under ctest it is on a pipe. The reason when that
// cannot be done, else empty.
std::string attachConsole();

// Sends a control event (CTRL_C_EVENT, CTRL_BREAK_EVENT) to process group
// `group` of this process's console; 0 for every process attached to it
// (under Wine: every process of this process's group, which the programs
// it starts belong to unless they have a group of their own). This process
// takes no action on either event; for group 0 this waits (up to 30
// seconds) until the console has handed the event to this process, and so
// to every process it goes to. Why it could not be sent, or empty. (Wine
// generates no Ctrl-Break.)
std::string sendControlEvent(unsigned long event, unsigned long group);

// Whether any file or directory matches `pattern`, a name that may end in
// wildcards ("$SortKey.*").
bool anyFileMatches(const std::string& pattern);

}  // namespace kestrel::test
