// The test helpers over the POSIX system services.

#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "background_run.h"
#include "interrupt_test_support.h"
#include "test_support_os.h"

namespace kestrel::test {

namespace {

// Removes `path` and, for a directory, first all it holds, by calling itself for each entry. lstat
// does not follow a symbolic link, so a link to a directory is unlinked itself and its target
// stays. A path that does not exist is left without an error, and failed removals are not
// reported.
void removeTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A test may have taken away its directory's permissions; without read, write and search
    // rights the entries could not be listed or unlinked.
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        removeTree(path + "/" + name);
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

std::string readAll(int fd) {
  std::string data;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    // A read broken off by a signal is tried again; any other error ends the data like the end of
    // the file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  return data;
}

RunResult runProcess(const std::vector<std::string>& argv, const std::string& cwd) {
  // Output goes to temporary files rather than pipes, so that a large
  // output can never block the child.
  char outName[] = "/tmp/kestrel-out-XXXXXX";
  char errName[] = "/tmp/kestrel-err-XXXXXX";
  int outFd = mkstemp(outName);
  int errFd = mkstemp(errName);
  if (outFd < 0 || errFd < 0) throw std::runtime_error("mkstemp failed");
  // The open descriptors keep the files alive without their names, so nothing stays in /tmp, even
  // when the test dies midway.
  unlink(outName);
  unlink(errName);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    // _exit, not exit: the child has copies of the parent's stdio buffers and exit handlers, which
    // must not run twice. A failed execv ends with 127 as well.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  RunResult result;
  // A child ended by a signal gives 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The child's descriptors share their file offset with these, which therefore stands where the
  // child stopped writing.
  lseek(outFd, 0, SEEK_SET);
  lseek(errFd, 0, SEEK_SET);
  result.out = readAll(outFd);
  result.err = readAll(errFd);
  close(outFd);
  close(errFd);
  return result;
}

}  // namespace

ScratchDir::ScratchDir()
    : ScratchDir(std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") {
}

ScratchDir::ScratchDir(const std::string& base) {
  std::string pattern = base + "/kestrel-test-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable copy ending in a null byte.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

ScratchDir::~ScratchDir() {
  removeTree(path_);
}

std::vector<std::string> ScratchDir::list(const std::string& sub) const {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list, not an exception.
  if (DIR* dir = opendir(file(sub).c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

CurrentDirectory::CurrentDirectory(const std::string& path) {
  char buffer[4096];
  if (!getcwd(buffer, sizeof buffer)) throw std::runtime_error("getcwd failed");
  previous_ = buffer;
  if (chdir(path.c_str()) != 0) throw std::runtime_error("chdir failed: " + path);
}

CurrentDirectory::~CurrentDirectory() {
  // A destructor must not throw, and going on would run later tests in the wrong directory.
  if (chdir(previous_.c_str()) != 0) std::abort();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// With lstat, a symbolic link counts as existing even when its target does not.
bool fileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

RunResult runKestrel(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{KESTREL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, cwd);
}

RunResult runShell(const std::string& command, const std::string& cwd) {
  return runProcess({"/bin/sh", "-c", command}, cwd);
}

std::string consoleRows(const std::string& rows) {
  return rows;
}

bool haveCommand(const std::string& command) {
  // The name is passed as $0 rather than pasted into the script, so the shell does not interpret
  // blanks or quotes in it.
  return runProcess({"/bin/sh", "-c", "command -v \"$0\"", command}, "/").exitCode == 0;
}

BackgroundRun::BackgroundRun(const std::vector<std::string>& args, const std::string& cwd,
                             bool asNobody, const std::vector<int>& ignoredSignals) {
  char name[] = "/tmp/kestrel-run-XXXXXX";
  // One file takes both standard output and standard error, at one shared offset, so their texts
  // stand in the order written.
  console = mkstemp(name);
  if (console < 0) throw std::runtime_error("mkstemp failed");
  unlink(name);
  pid = fork();
  if (pid == 0) {
    dup2(console, 1);
    dup2(console, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // Ignored signals stay ignored across exec, so what this process inherited is undone first.
    // The caller's list comes second and wins for a signal in both.
    for (int s : interruptSignals()) signal(s, SIG_DFL);
    for (int s : ignoredSignals) signal(s, SIG_IGN);
    std::vector<std::string> words;
    if (asNobody) words = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    words.push_back(KESTREL_BINARY);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
}

BackgroundRun::~BackgroundRun() {
  // After finish() pid is -1, and kill(-1, ...) would signal every process this one may signal.
  if (pid > 0) {
    kill(pid, SIGKILL);
    finish();
  }
  close(console);
}

int BackgroundRun::finish() {
  const int status = exitStatusOf(pid);
  // Marks the child as reaped, so that the destructor neither kills nor waits for it again.
  pid = -1;
  return status;
}

std::string BackgroundRun::output() const {
  std::string data;
  lseek(console, 0, SEEK_SET);
  char chunk[4096];
  for (ssize_t n; (n = read(console, chunk, sizeof chunk)) > 0;) data.append(chunk, size_t(n));
  return data;
}

int exitStatusOf(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string readFifo(const std::string& path) {
  // Without O_NONBLOCK, open would itself wait for a writer, with no time limit.
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (reader < 0) throw std::runtime_error("cannot open " + path);
  // Until a writer has come and gone, poll waits: a FIFO's end shows only
  // after a writer.
  std::string data;
  pollfd ready{reader, POLLIN, 0};
  // The 30 seconds start anew with each wait. When they run out, the data received so far is
  // returned without an error.
  while (poll(&ready, 1, 30000) == 1) {
    char chunk[4096];
    const ssize_t n = read(reader, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    data.append(chunk, size_t(n));
  }
  close(reader);
  return data;
}

bool setEnvironmentVariable(const char* name, const char* value) {
  return setenv(name, value, 1) == 0;
}

// Returns the master side, which the caller closes, or -1 with `terminalName` unchanged when the
// terminal cannot be set up.
int openPseudoTerminal(int columns, int rows, std::string& terminalName) {
  // O_NOCTTY keeps the terminal from becoming this process's controlling one; O_CLOEXEC keeps the
  // master out of programs started later.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return -1;
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    close(master);
    return -1;
  }
  terminalName = ptsname(master);
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  ioctl(master, TIOCSWINSZ, &size);
  return master;
}

}  // namespace kestrel::test
