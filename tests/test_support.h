// Helpers shared by the tests: scratch directories, files, and running the
// built kestrel binary as a user runs it.
#pragma once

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

// A fresh directory under $TMPDIR (or /tmp; on Windows the user's temporary
// directory), removed with its contents at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  // A fresh directory under `base` instead.
  explicit ScratchDir(const std::string& base);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Names in the directory, or in its subdirectory `sub`, sorted (without
  // "." and "..").
  std::vector<std::string> list(const std::string& sub = ".") const;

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
// from /dev/null (NUL on Windows), and collects its output and exit code.
RunResult runKestrel(const std::vector<std::string>& args, const std::string& cwd);

// Runs a shell command in `cwd` (/bin/sh -c; cmd.exe /c on Windows); returns
// its exit code and output.
RunResult runShell(const std::string& command, const std::string& cwd);

// What the console writes on a pipe for `rows`, each ended by "\n": the
// same on Linux; each row ended by "\r\n" on Windows.
std::string consoleRows(const std::string& rows);

// Whether the shell finds `command` on the PATH, e.g. a tool that a test runs.
bool haveCommand(const std::string& command);

// Runs a check written in Python: `script`, saved as check.py in `cwd`, is
// run there by `python` with the test seed (testSeed) and the kestrel binary
// as its two arguments, the way a real client of Kestrel's files runs it.
RunResult runPythonCheck(const std::string& python, const std::string& script,
                         const std::string& cwd);

// The key memory every test's sort has (see test_support.cpp).
inline constexpr char kTestKeyMemoryVariable[] = "KESTREL_MEMORY";
inline constexpr char kTestKeyMemory[] = "512K";

// The seed for random test data: $KESTREL_TEST_SEED, else a fixed default.
uint32_t testSeed();

// `count` CR LF lines of 40 bytes in an order shuffled by `seed`; their
// first 20 bytes are unique, so the key 1(20) orders them exactly.
std::string shuffledLines(int count, uint32_t seed);
// Such lines in ascending order, as a sort by 1(20) writes them.
std::string sortedLines(const std::string& bytes);

}  // namespace kestrel::test
