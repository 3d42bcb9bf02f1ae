#include "driver_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include "app/driver.h"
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

}  // namespace

ChildRun runInChild(const std::string& directory, const std::vector<std::string>& args,
                    const std::vector<Fault>& faults, bool mapsRefused) {
  const int console = anonymousFile();
  const int counts = anonymousFile();
  if (console < 0 || counts < 0) throw std::runtime_error("mkstemp failed");
  const pid_t pid = fork();
  if (pid == 0) {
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
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildRun run;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.console = readDescriptor(console);
  std::string countText = readDescriptor(counts);
  close(console);
  close(counts);
  size_t at = 0;
  for (auto& c : run.counts) {
    size_t used = 0;
    if (at < countText.size()) c = std::stoull(countText.substr(at), &used);
    at += used + 1;
  }
  return run;
}

}  // namespace kestrel::test
