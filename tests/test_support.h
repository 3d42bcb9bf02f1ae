// Helpers shared by the tests: scratch directories, files, and running the
// built kestrel binary as a user runs it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Defined in builds with the address sanitizer, which reserves more address
// space than any memory limit of a test allows.
#if defined(__SANITIZE_ADDRESS__)
#define KESTREL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTREL_ADDRESS_SANITIZER 1
#endif
#endif

namespace kestrel::test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents at
// the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Names in the directory, sorted (without "." and "..").
  std::vector<std::string> list() const;

 private:
  std::string path_;
};

// Changes the current directory for the lifetime of the object.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::string& path);
  ~CurrentDirectory();

 private:
  std::string previous_;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);

struct RunResult {
  int exitCode = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the kestrel binary with `args` in directory `cwd`, standard input
// from /dev/null, and collects its output and exit code.
RunResult runKestrel(const std::vector<std::string>& args, const std::string& cwd);

// Runs a shell command in `cwd`; returns its exit code and output.
RunResult runShell(const std::string& command, const std::string& cwd);

// Whether the shell finds `command`, e.g. a tool that a test runs.
bool haveCommand(const std::string& command);

// A kestrel process started in the background with `args` in directory
// `cwd`, its standard output and error in one file; as the user nobody
// (through setpriv) when `asNobody`. SIGINT, SIGTERM and SIGHUP have their
// default dispositions, whatever this program was started with, but for the
// `ignoredSignals` (as `nohup` starts a program). A run still going at the
// end is killed.
struct BackgroundRun {
  pid_t pid = -1;
  int console = -1;

  BackgroundRun(const std::vector<std::string>& args, const std::string& cwd,
                bool asNobody = false, const std::vector<int>& ignoredSignals = {});
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  // Waits for the end of the run; its exit code (128 + the signal that ended it).
  int finish();
  // What the run has written so far.
  std::string output() const;
};

// Waits for the end of the child process `pid`; its exit code (128 + the
// signal that ended it).
int exitStatusOf(pid_t pid);

// The key memory every test's sort has (see test_support.cpp).
inline constexpr char kTestKeyMemoryVariable[] = "KESTREL_MEMORY";
inline constexpr char kTestKeyMemory[] = "512K";

// The seed for random test data: $KESTREL_TEST_SEED, else a fixed default.
uint32_t testSeed();

}  // namespace kestrel::test
