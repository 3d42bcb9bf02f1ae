/*
 * Runs fuzz inputs and lets a test expect that the code under test ends its process. A forking
 * process, started once before the first input, receives the input's bytes through a pipe and
 * forks a child, which replays testInput from its start up to runInChild and runs the body there.
 * The child's wait status returns through a second pipe, its flags and coverage counters through
 * shared memory, and the fuzzer merges the counters into its own. The replay works only if
 * testInput makes the same choices for the same bytes. The rest serves the tests: scratch files,
 * work buffers and texts for failure reports.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.h"

// The coverage counters of every instrumented function lie in this section;
// the linker defines its bounds.
extern "C" {
// Weak, so that a build without these counters still links: both bounds are then null and
// counterCount returns 0.
__attribute__((weak)) extern uint8_t __start___sancov_cntrs[];
__attribute__((weak)) extern uint8_t __stop___sancov_cntrs[];
}

namespace kestrel::fuzz {

namespace {

// Shared between the fuzzer, the process that forks the children and the
// children: how the last child ended and its coverage counters.
struct ChildReport {
  int returned = 0;       // the body returned
  int noBody = 0;         // testInput returned without running a body
  int sanitizerDied = 0;  // a sanitizer stopped the child
  // Set only after the counters are copied, so a child that dies earlier leaves 0 and its counters
  // are not merged.
  int coverageValid = 0;
  size_t counterCount = 0;
  // counterCount counters follow the report.
  uint8_t* counters() { return reinterpret_cast<uint8_t*>(this + 1); }
};

ChildReport* report = nullptr;
bool inChild = false;  // this process is a child forked to run a body
int requestPipe = -1;  // fuzzer to forking process: inputs
int replyPipe = -1;    // forking process to fuzzer: wait statuses

size_t counterCount() {
  if (__start___sancov_cntrs == nullptr || __stop___sancov_cntrs == nullptr) return 0;
  return static_cast<size_t>(__stop___sancov_cntrs - __start___sancov_cntrs);
}

// The child's exit procedure: hands its coverage to the fuzzer.
void copyCoverage() {
  // Runs as a cleanup step when the code under test ends the process, and is called directly when
  // the body returns.
  report->counterCount = counterCount();
  if (report->counterCount > 0) {
    std::memcpy(report->counters(), __start___sancov_cntrs, report->counterCount);
  }
  report->coverageValid = 1;
}

void noteSanitizerDeath() {
  report->sanitizerDied = 1;
}

// Returns true only when all n bytes have arrived. A pipe may deliver them in pieces, and a signal
// may interrupt the call; end of file counts as failure, even part of the way through.
bool readFully(int fd, void* data, size_t n) {
  auto* bytes = static_cast<uint8_t*>(data);
  while (n > 0) {
    ssize_t got = read(fd, bytes, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    n -= size_t(got);
  }
  return true;
}

bool writeFully(int fd, const void* data, size_t n) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t put = write(fd, bytes, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    n -= size_t(put);
  }
  return true;
}

// The forking process: for each input it receives, forks a child that runs
// testInput on it, and replies with the child's wait status. Ends when the
// fuzzer closes the pipe.
[[noreturn]] void serveChildren(int requests, int replies) {
  std::vector<uint8_t> input;
  for (;;) {
    uint64_t size = 0;
    // Leaves with _exit, because the exit handlers inherited from the fuzzer would remove the
    // scratch directory while it is still in use.
    if (!readFully(requests, &size, sizeof size)) _exit(0);
    input.resize(size_t(size));
    if (size > 0 && !readFully(requests, input.data(), input.size())) _exit(0);
    // This process never runs testInput itself, so each child starts from the state at start-up,
    // not from what earlier inputs left in the fuzzer.
    pid_t child = fork();
    if (child == 0) {
      close(requests);
      close(replies);
      inChild = true;
      testInput(input.data(), input.size());
      // Reached only when testInput came back: a child that enters runInChild never returns from
      // it.
      report->noBody = 1;
      _exit(0);
    }
    int status = 0;
    // A status of -1 tells runInChild that no child could be forked.
    if (child < 0) status = -1;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!writeFully(replies, &status, sizeof status)) _exit(0);
  }
}

void startForkingProcess() {
  // Mapped before the fork, so that the fuzzer, the forking process and the children share the
  // same pages; the counters take the space behind the struct.
  report =
      static_cast<ChildReport*>(mmap(nullptr, sizeof(ChildReport) + counterCount(),
                                     PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  int requests[2];
  int replies[2];
  if (report == MAP_FAILED || pipe(requests) != 0 || pipe(replies) != 0) {
    std::perror("starting the forking process");
    std::abort();
  }
  // Empties the stdio buffers first, or the new process would hold a copy of the pending text and
  // could print it again.
  std::fflush(nullptr);
  pid_t server = fork();
  if (server < 0) {
    std::perror("fork");
    std::abort();
  }
  if (server == 0) {
    // While this process held its own copy of the writing end, it would never see end of file
    // after the fuzzer is gone.
    close(requests[1]);
    close(replies[0]);
    serveChildren(requests[0], replies[1]);
  }
  close(requests[0]);
  close(replies[1]);
  requestPipe = requests[1];
  replyPipe = replies[0];
}

// Never destroyed, because unexpectedEnd may report the text while the process is already ending.
std::string& inputDescription() {
  static std::string& text = *new std::string;
  return text;
}

// The input being run, for the forking process.
const uint8_t* currentData = nullptr;
size_t currentSize = 0;

void unexpectedEnd() {
  failInput("the code under test ended the process where it should have returned");
}

void removeScratch() {
  std::error_code ignored;
  std::filesystem::remove_all(scratchDirectory(), ignored);
}

}  // namespace

const std::string& scratchDirectory() {
  // Never destroyed: removeScratch uses it at exit.
  static const std::string& path = *new std::string([] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrel-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit(removeScratch);
    return pattern;
  }());
  return path;
}

std::string scratchFile(std::string_view name) {
  return scratchDirectory() + "/" + std::string(name);
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) failInput("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool fileExists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

void emptyDirectory(const std::string& directory) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

std::vector<std::string> namesStartingWith(const std::string& directory, std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Allocated once and never freed or cleared: the code under test finds here what the previous
// input left.
const WorkBuffers& workBuffers() {
  static const WorkBuffers buffers{static_cast<uint8_t*>(std::malloc(kWorkBufferSize)),
                                   static_cast<uint8_t*>(std::malloc(kWorkBufferSize))};
  return buffers;
}

// Has two sides: in a child it runs the body and ends the process; in the fuzzer it sends the
// current input, waits for the child and returns its exit code, or kReturned. What the body
// changes in memory stays in the child.
int runInChild(const std::function<void()>& body, const std::string& directory) {
  if (inChild) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
    alarm(20);  // a child that hangs is killed and fails the input
    __sanitizer_set_death_callback(noteSanitizerDeath);
    check(platform::addCleanupStep(copyCoverage), "a cleanup step");
    body();
    // Called by hand, since _exit below runs no exit handlers.
    copyCoverage();
    report->returned = 1;
    _exit(0);
  }
  // Cleared before the request goes out, or flags from the previous child would be taken for this
  // one's. No child is running at this point.
  report->returned = 0;
  report->noBody = 0;
  report->sanitizerDied = 0;
  report->coverageValid = 0;
  uint64_t size = currentSize;
  int status = 0;
  if (!writeFully(requestPipe, &size, sizeof size) ||
      !writeFully(requestPipe, currentData, currentSize) ||
      !readFully(replyPipe, &status, sizeof status) || status == -1) {
    failInput("the forking process is gone");
  }
  if (report->coverageValid) {
    size_t n = std::min(report->counterCount, counterCount());
    for (size_t i = 0; i < n; ++i) {
      // Keeps the larger count, so the child's coverage adds to the fuzzer's without wrapping: 200
      // and 100 give 200, where an 8-bit sum would give 44.
      __start___sancov_cntrs[i] = std::max(__start___sancov_cntrs[i], report->counters()[i]);
    }
  }
  // Tested before the status, because a sanitizer's exit code could otherwise pass for one that
  // the code under test chose.
  if (report->sanitizerDied) failInput("the child process stopped with a sanitizer report (above)");
  if (WIFSIGNALED(status)) {
    failInput("the child process was killed by signal " + std::to_string(WTERMSIG(status)) +
              (WTERMSIG(status) == SIGALRM ? " (it ran for more than 20 seconds)" : ""));
  }
  if (report->noBody)
    failInput("the child process did not reach the same step (not deterministic)");
  // A body that returns also exits with 0, so only this flag tells it from a body that called exit
  // with 0.
  if (report->returned) return kReturned;
  return WEXITSTATUS(status);
}

// With 0 expected, the call runs in this process and the caller can inspect its results. Otherwise
// it runs in a child, and false tells the caller that there are no results to look at.
bool runAsExpected(int expectedCode, const std::function<void()>& call) {
  if (expectedCode == 0) {
    call();
    return true;
  }
  const int code = runInChild(call);
  check(code == expectedCode, "exit " +
                                  (code == kReturned ? "none (returned)" : std::to_string(code)) +
                                  ", expected " + std::to_string(expectedCode));
  return false;
}

void describeInput(std::string text) {
  inputDescription() = std::move(text);
}

// The abort makes libFuzzer save the input. In a child it becomes a SIGABRT, which runInChild
// reports in the fuzzer as a failure of its own.
void failInput(const std::string& what) {
  std::fprintf(stderr, "\n*** kestrel fuzz: %s\n", what.c_str());
  if (!inputDescription().empty()) {
    std::fprintf(stderr, "*** the input: %s\n", inputDescription().c_str());
  }
  std::fflush(stderr);
  std::abort();
}

// Tests compare formats by this text, so a field left out here would go unchecked. At most 8
// terminator bytes are shown, but the length is printed as it is.
std::string describe(const RecordFormat& format) {
  std::string text = "recordLength=" + std::to_string(format.recordLength) + " terminator=";
  char hex[4];
  for (int i = 0; i < format.terminatorLength && i < 8; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", format.terminator[i]);
    text += hex;
  }
  text += " (" + std::to_string(format.terminatorLength) + ")";
  text += " kind=" + std::to_string(int(format.kind));
  text += " delimiter=" + std::to_string(format.delimiter);
  text += " quote=" + std::to_string(format.quote);
  text += " headerLength=" + std::to_string(format.headerLength);
  text += " hasHeader=" + std::to_string(format.hasHeader);
  text += " terminatorFromFile=" + std::to_string(format.terminatorFromFile);
  text += " rfcQuotes=" + std::to_string(format.rfcQuotes);
  return text;
}

std::string describe(const KeySegmentTable& keys) {
  std::string text = "segments=" + std::to_string(keys.segmentCount);
  for (int s = 0; s < keys.segmentCount && s < 9; ++s) {
    const KeySegment& k = keys.segments[s];
    text += " [" + std::to_string(k.position) + "(" + std::to_string(k.length) + ")";
    if (!k.ascending) text += "/D";
    if (k.rightToLeft) text += "/R";
    if (k.caseless) text += "/I";
    text += "]";
  }
  text += " numeric=";
  for (bool n : keys.numeric) text += n ? '1' : '0';
  return text;
}

// The limit counts input bytes, not characters written: a CR takes one of them and prints as \x0D.
// The backslash is escaped too, so that escapes stay unambiguous.
std::string printable(std::string_view bytes, size_t limit) {
  std::string text;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 32 && c < 127 && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      text += escape;
    }
  }
  if (bytes.size() > limit) text += "...(" + std::to_string(bytes.size()) + " bytes)";
  return text;
}

}  // namespace kestrel::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrel::fuzz::scratchDirectory();
  // Comes after the scratch directory is made, so that the children inherit its path and do not
  // make their own.
  kestrel::fuzz::startForkingProcess();
  // Added after the fork, so the children do not inherit it: for them, ending the process is an
  // expected result.
  kestrel::fuzz::check(kestrel::platform::addCleanupStep(kestrel::fuzz::unexpectedEnd),
                       "a cleanup step");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel::fuzz::currentData = data;
  kestrel::fuzz::currentSize = size;
  // Cleared so that a failure before the test calls describeInput does not show the previous
  // input's text.
  kestrel::fuzz::inputDescription().clear();
  kestrel::fuzz::testInput(data, size);
  // KESTREL_FUZZ_TRACE=1 shows every input as the failure report would.
  static const bool trace = std::getenv("KESTREL_FUZZ_TRACE") != nullptr;
  if (trace) std::fprintf(stderr, "input: %s\n", kestrel::fuzz::inputDescription().c_str());
  return 0;
}
