#include "driver_child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "app/driver.h"
#include "background_run.h"
#include "interrupt_test_support.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "sort_test_support.h"

namespace kestrel::test {

namespace {

using platform::FileOperation;

constexpr FileOperation kOperations[] = {
    FileOperation::open, FileOperation::create, FileOperation::read,   FileOperation::write,
    FileOperation::seek, FileOperation::close,  FileOperation::remove, FileOperation::rename};

// Reached by the child's exit procedure, which runs at every end of the
// process, after the program's own exit step.
int countsDescriptor = -1;
// In a child on a terminal: the other side of its terminal, where a key is
// typed.
int terminalForTyping = -1;

void writeCounts() {
  std::string text;
  for (FileOperation op : kOperations)
    text += std::to_string(platform::fileOperationCount(op)) + ' ';
  if (write(countsDescriptor, text.data(), text.size()) < 0) _exit(125);
}

int anonymousFile() {
  char name[] = "/tmp/kestrel-fault-XXXXXX";
  int fd = mkstemp(name);
  if (fd >= 0) unlink(name);
  return fd;
}

std::string readDescriptor(int fd) {
  std::string data;
  lseek(fd, 0, SEEK_SET);
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) data.append(chunk, size_t(n));
  return data;
}

// The child's side of a run: its console on `console` (a file, or a terminal
// of its own), the faults armed; never returns.
[[noreturn]] void runChild(int console, int counts, const std::string& directory,
                           const std::vector<std::string>& args, const std::vector<Fault>& faults,
                           bool mapsRefused) {
  dup2(console, 1);
  dup2(console, 2);
  if (chdir(directory.c_str()) != 0) _exit(126);
  for (int signal : interruptSignals()) std::signal(signal, SIG_DFL);
  platform::setLargestBlockForTesting(largestBlockFor(2));
  platform::refuseMapsForTesting(mapsRefused);
  platform::clearFileFaults();
  for (const Fault& f : faults) {
    if (f.action != nullptr) {
      platform::injectFileAction(f.operation, f.occurrence, f.action);
    } else {
      platform::injectFileFault(f.operation, f.occurrence, f.error);
    }
  }
  countsDescriptor = counts;
  if (!platform::addCleanupStep(writeCounts)) _exit(125);
  std::vector<std::string> words{"kestrel"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  runProgram(int(words.size()), argv.data());
  _exit(124);
}

// The parent's side, once the child has ended: its code and its counts.
ChildRun endOfChild(pid_t pid, int counts) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildRun run;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::string countText = readDescriptor(counts);
  close(counts);
  size_t at = 0;
  for (auto& c : run.counts) {
    size_t used = 0;
    if (at < countText.size()) c = std::stoull(countText.substr(at), &used);
    at += used + 1;
  }
  return run;
}

}  // namespace

ChildRun runInChild(const std::string& directory, const std::vector<std::string>& args,
                    const std::vector<Fault>& faults, bool mapsRefused) {
  const int console = anonymousFile();
  const int counts = anonymousFile();
  if (console < 0 || counts < 0) throw std::runtime_error("mkstemp failed");
  const pid_t pid = fork();
  if (pid == 0) runChild(console, counts, directory, args, faults, mapsRefused);
  ChildRun run = endOfChild(pid, counts);
  run.console = readDescriptor(console);
  close(console);
  return run;
}

bool runOnTerminalInChild(const std::string& directory, const std::vector<std::string>& args,
                          const std::vector<Fault>& faults, ChildRun& run) {
  std::string terminalName;
  const int master = openPseudoTerminal(80, 25, terminalName);
  if (master < 0) return false;
  const int counts = anonymousFile();
  if (counts < 0) throw std::runtime_error("mkstemp failed");
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    // The first terminal a session leader opens becomes its own, and its
    // keys signal the child's process group.
    const int terminal = open(terminalName.c_str(), O_RDWR);
    if (terminal < 0) _exit(127);
    dup2(terminal, 0);
    setenv("TERM", "xterm", 1);
    terminalForTyping = master;
    runChild(terminal, counts, directory, args, faults, false);
  }
  // Read as it comes, so that the terminal's buffer never fills; EIO once
  // the child has ended and its terminal is gone.
  std::string received;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(master, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(chunk, size_t(n));
  }
  close(master);
  run = endOfChild(pid, counts);
  run.console = received;
  return true;
}

void typeAtTerminal(char key) {
  const unsigned before = platform::interrupt_detail::record.load();
  if (write(terminalForTyping, &key, 1) != 1) _exit(123);
  // The terminal driver signals a moment later, to any thread of the
  // child: the handler's mark in the interrupt record ends the wait.
  for (int waited = 0; waited < 10000 && platform::interrupt_detail::record.load() == before;
       ++waited) {
    usleep(1000);
  }
}

}  // namespace kestrel::test
