// Kestrel run by root in directories that another user may write, with that
// user at work in them while the sort runs: the attacker program
// (tests/attacker.cpp), run as the user nobody, watches the directories and at
// the events on every file the run makes puts a file or link of its own in
// that file's place, or reads it. Whatever it does, the run either sorts, and
// the destination is a regular file of root's (or of its owner's) holding the
// sorted records, or it stops with a run-time stop; the attacker never reads a
// byte of the sorted records before the destination holds them, and root's
// canary is never written. Also: a link another user may have put in the
// destination's place, and a destination that can take no new file, are
// refused before the sort.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "background_run.h"
#include "driver_child.h"
#include "test_support.h"

namespace kestrel {
namespace {

using test::fileExists;
using test::readFile;
using test::RunResult;
using test::ScratchDir;
using test::writeFile;

constexpr uid_t kNobody = 65534;
const std::string kAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

// 50,000 lines of 40 bytes, 2 MB: with the tests' 512 KiB of key memory the
// sort makes run files, and writing and syncing the output takes a few
// milliseconds, time enough for the attacker to act.
constexpr int kLines = 50000;
constexpr char kKey[] = "1(20)";

// `text` as one word of a shell command.
std::string shellWord(const std::string& text) {
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// 64-bit FNV-1a, as the attacker logs what it read.
uint64_t fnv(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (char c : bytes) hash = (hash ^ uint8_t(c)) * 1099511628211ull;
  return hash;
}

// What a name leads to, the name itself looked at (lstat).
struct Node {
  bool exists = false;
  bool link = false;
  bool regular = false;
  uid_t owner = 0;
  mode_t mode = 0;         // the permission bits
  std::string bytes;       // a regular file's
  std::string linkTarget;  // a link's
  bool operator==(const Node&) const = default;
};

Node look(const std::string& path) {
  struct stat st {};
  Node node;
  if (lstat(path.c_str(), &st) != 0) return node;
  node.exists = true;
  node.owner = st.st_uid;
  node.mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    node.link = true;
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n > 0) node.linkTarget.assign(target, size_t(n));
  } else if (S_ISREG(st.st_mode)) {
    node.regular = true;
    node.bytes = readFile(path);
  }
  return node;
}

std::string describe(const Node& node, const std::string& sorted) {
  if (!node.exists) return "no file";
  const std::string owner = " of uid " + std::to_string(node.owner);
  if (node.link) return "a symbolic link" + owner + " to " + node.linkTarget;
  if (!node.regular) return "neither a regular file nor a link" + owner;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", unsigned(node.mode));
  std::string held = node.bytes == sorted ? "the sorted records"
                                          : std::to_string(node.bytes.size()) + " bytes, from \"" +
                                                node.bytes.substr(0, 12) + "\"";
  for (size_t at; (at = held.find("\r\n")) != std::string::npos;) held.replace(at, 2, "\\r\\n");
  return "a regular file" + owner + ", mode " + mode + ", holding " + held;
}

// The names in `directory`, without "." and "..".
std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// Removes every file and link in `directory` (what a stopped run kept, what
// the attacker left).
void empty(const std::string& directory) {
  for (const std::string& name : namesIn(directory)) unlink((directory + "/" + name).c_str());
}

using LogLines = std::vector<std::vector<std::string>>;

std::string logText(const LogLines& lines) {
  std::string text = "the attacker's log:\n";
  for (const auto& line : lines) {
    for (const auto& field : line) text += field + " ";
    text += "\n";
  }
  return text;
}

// Where the attacker keeps its log, ready and stop files: a directory of the
// scratch area that is nobody's own.
struct AttackerHome {
  std::string scratch;
  std::string directory;
  int started = 0;
};

// The attacker program as the user nobody, with `args` (tests/attacker.cpp),
// from the start of its watch to its stop. Killed should the test end first.
class Attacker {
 public:
  Attacker(AttackerHome& home, const std::vector<std::string>& args) {
    const std::string stem = home.directory + "/" + std::to_string(++home.started);
    log_ = stem + ".log";
    ready_ = stem + ".ready";
    stop_ = stem + ".stop";
    std::vector<std::string> words{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    words.insert(words.end(), {KESTREL_ATTACKER, "--scratch", home.scratch, "--log", log_});
    words.insert(words.end(), {"--ready", ready_, "--stop", stop_});
    words.insert(words.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      const int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Attacker() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      test::exitStatusOf(pid_);
    }
  }
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;

  // True once every watch is set; false when the program ended first, or
  // took more than 10 seconds.
  bool ready() {
    for (int wait = 0; wait < 2000; ++wait) {
      if (fileExists(ready_)) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Stops the attacker; the lines of its log, split at tabs.
  LogLines stop() {
    writeFile(stop_, "");
    const int status = test::exitStatusOf(pid_);
    pid_ = -1;
    EXPECT_EQ(status, 0) << "the attacker did not end at its stop file";
    LogLines lines;
    std::istringstream log(fileExists(log_) ? readFile(log_) : "");
    for (std::string line; std::getline(log, line);) {
      std::vector<std::string> fields;
      std::istringstream split(line);
      for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
      if (!fields.empty()) lines.push_back(fields);
    }
    return lines;
  }

 private:
  pid_t pid_ = -1;
  std::string log_, ready_, stop_;
};

// Sets the umask for the lifetime of the object.
class Umask {
 public:
  explicit Umask(mode_t mask) : previous_(umask(mask)) {}
  ~Umask() { umask(previous_); }

 private:
  mode_t previous_;
};

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", unsigned(mode));
  return text;
}

// The scratch area: the input and a canary, both root's alone in a directory
// of root's alone, and the attacker's home; each test makes the directories
// the run and the attacker share.
class SharedDirectoryAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0 || test::runShell(kAsNobody + "true", "/").exitCode != 0) {
      GTEST_SKIP() << "needs root and setpriv to act as another user";
    }
    const uint32_t seed = test::testSeed();
    seedTrace_.emplace(__FILE__, __LINE__,
                       "input shuffled with seed " + std::to_string(seed) + " (KESTREL_TEST_SEED)");
    chmod(scratch.path().c_str(), 0755);
    home = {scratch.path(), makeDirectory("attacker", 0700, kNobody)};
    if (test::runShell(kAsNobody + "test -x " + shellWord(KESTREL_ATTACKER) + " -a -w " +
                           shellWord(home.directory),
                       "/")
            .exitCode != 0) {
      GTEST_SKIP() << "the user nobody cannot run " << KESTREL_ATTACKER
                   << " or reach the scratch directory " << scratch.path();
    }
    // Whatever the attacker learns of the records, the run showed it.
    vault = makeDirectory("vault", 0700);
    inputPath = vault + "/in.txt";
    const std::string input = test::shuffledLines(kLines, seed);
    sorted = test::sortedLines(input);
    writeFile(inputPath, input);
    chmod(inputPath.c_str(), 0600);
    canary = vault + "/canary";
    writeFile(canary, "root's secret\r\n");
    chmod(canary.c_str(), 0600);
    canaryBefore = look(canary);
  }

  // A directory of the scratch area with exactly `mode`, whatever the umask.
  std::string makeDirectory(const std::string& name, mode_t mode, uid_t owner = 0) {
    const std::string path = scratch.file(name);
    mkdir(path.c_str(), 0700);
    if (chown(path.c_str(), owner, owner) != 0 || chmod(path.c_str(), mode) != 0) {
      ADD_FAILURE() << "cannot give " << path << " its owner and mode";
    }
    return path;
  }

  RunResult sort(const std::string& cwd, const std::string& destination) {
    return test::runKestrel({inputPath, destination, "CRLF", kKey}, cwd);
  }

  // A canary found written is reported and made anew, so that the next
  // case starts from the canary untouched.
  void expectCanaryUntouched() {
    const Node now = look(canary);
    if (now == canaryBefore) return;
    ADD_FAILURE() << "root's canary is now " << describe(now, sorted);
    unlink(canary.c_str());
    writeFile(canary, canaryBefore.bytes);
    chmod(canary.c_str(), canaryBefore.mode);
  }

  // Empty when the run ended soundly: exit 0 with `destination` a regular
  // file of `owner`'s holding the sorted records, or a run-time stop that
  // leaves it such a file, or `old` (for a new destination: no file).
  std::string unsoundEnd(const RunResult& r, const std::string& destination, uid_t owner,
                         const std::optional<std::string>& old) {
    const Node d = look(destination);
    auto holds = [&](const std::string& bytes) {
      return d.regular && d.owner == owner && d.bytes == bytes;
    };
    if (r.exitCode == 0) {
      return holds(sorted) ? "" : "exit 0, and the destination is " + describe(d, sorted);
    }
    const std::string code = std::to_string(r.exitCode);
    if (r.out.find("Runtime error " + code + ": ") == std::string::npos) {
      return "exit " + code + " without a run-time stop";
    }
    if (holds(sorted) || (old ? holds(*old) : !d.exists)) return "";
    return "a run-time stop (" + code + "), and the destination is " + describe(d, sorted);
  }

  void sweepSwaps(bool existing);

  ScratchDir scratch;
  AttackerHome home;
  std::string vault;
  std::string inputPath;
  std::string sorted;
  std::string canary;
  Node canaryBefore;

 private:
  std::optional<::testing::ScopedTrace> seedTrace_;
};

// How many events on each file the swaps sweep: more than any file of a run
// sees, from the one that makes it (CREATE, or MOVED_TO) to its last rename.
constexpr int kEventsSwept = 10;

// The current directory is world-writable without the sticky bit, so any
// user may rename any file in it; the destination's directory only root may
// write. At the K-th event on each file the run makes in either, the attacker
// renames the file away and puts its own file, or a link to root's canary,
// under its name. There the first try succeeds, so an attacker at every
// event would only ever meet the first; one run for each K from 1 to
// kEventsSwept reaches every step of every file instead, the last check
// before the final rename included.
void SharedDirectoryAttackTest::sweepSwaps(bool existing) {
  const std::string work = makeDirectory("work", 0777);
  const std::string dest = makeDirectory("dest", 0755);
  const std::string destination = dest + "/out.txt";
  struct Plant {
    const char* what;
    std::vector<std::string> args;
  };
  const Plant plants[] = {{"its own file", {"--swap-file"}},
                          {"a link to the canary", {"--swap-link", canary}}};
  int swaps = 0;
  int sortedRuns = 0;
  for (const Plant& plant : plants) {
    for (int k = 1; k <= kEventsSwept; ++k) {
      SCOPED_TRACE(std::string(plant.what) + " at event " + std::to_string(k));
      empty(work);
      unlink(destination.c_str());
      if (existing) {
        writeFile(destination, "old\r\n");
        chmod(destination.c_str(), 0644);
      }
      std::vector<std::string> args = plant.args;
      args.insert(args.end(), {"--watch", work, "--watch", dest});
      args.insert(args.end(), {"--at-event", std::to_string(k)});
      Attacker attacker(home, args);
      ASSERT_TRUE(attacker.ready());
      const RunResult r = sort(work, destination);
      const LogLines log = attacker.stop();
      for (const auto& line : log) swaps += line[0] == "swapped";
      sortedRuns += r.exitCode == 0;
      EXPECT_EQ(unsoundEnd(r, destination, 0,
                           existing ? std::optional<std::string>("old\r\n") : std::nullopt),
                "")
          << r.out << logText(log);
      expectCanaryUntouched();
    }
  }
  std::printf("%d runs: %d sorted, the others stopped; %d files swapped\n", 2 * kEventsSwept,
              sortedRuns, swaps);
  EXPECT_GT(swaps, 0) << "the attacker never put its file in the place of one of the run's";
}

TEST_F(SharedDirectoryAttackTest, AFileSwappedInAtAnyStepNeverTakesAnExistingDestinationsPlace) {
  sweepSwaps(true);
}

TEST_F(SharedDirectoryAttackTest, AFileSwappedInAtAnyStepNeverTakesANewDestinationsPlace) {
  sweepSwaps(false);
}

// Another user's regular file or FIFO in a sticky directory that others may
// write may be a trap (a file to be handed over, a FIFO to be read): it is
// refused (30) and left as it is, whatever the kernel's protected_regular and
// protected_fifos say, from the directory itself and from elsewhere.
TEST_F(SharedDirectoryAttackTest, AnotherUsersFileOrFifoInAStickyDirectoryIsRefused) {
  const std::string work = makeDirectory("work", 01777);
  const std::string other = makeDirectory("other", 01777);
  const std::string groupShared = makeDirectory("group", 01770);
  struct Row {
    const char* what;
    std::string cwd;
    std::string typed;
    std::string path;
    bool fifo;
  } rows[] = {
      {"a file in the current directory", work, "out.txt", work + "/out.txt", false},
      {"a file in another sticky directory", work, other + "/out.txt", other + "/out.txt", false},
      {"a file in a sticky directory its group may write", work, groupShared + "/out.txt",
       groupShared + "/out.txt", false},
      {"a FIFO in the current directory", work, "pipe", work + "/pipe", true},
      {"a FIFO in another sticky directory", work, other + "/pipe", other + "/pipe", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    empty(work);
    empty(other);
    empty(groupShared);
    if (row.fifo) {
      ASSERT_EQ(mkfifo(row.path.c_str(), 0666), 0);
    } else {
      writeFile(row.path, "old\r\n");
    }
    ASSERT_EQ(chown(row.path.c_str(), kNobody, kNobody), 0);
    chmod(row.path.c_str(), 0666);
    const Node before = look(row.path);
    // A reader of the FIFO, should the run write it: the open never waits.
    const int reader = row.fifo ? open(row.path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    const RunResult r = sort(row.cwd, row.typed);
    EXPECT_EQ(r.exitCode, 30) << r.out;
    EXPECT_NE(r.out.find("\nInvalid output file" + row.typed + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Pass 1"), std::string::npos) << r.out;
    if (reader >= 0) {
      char byte;
      EXPECT_LE(read(reader, &byte, 1), 0) << "the run wrote the FIFO";
      close(reader);
    }
    EXPECT_TRUE(look(row.path) == before) << "the file is now " << describe(look(row.path), sorted);
    EXPECT_EQ(namesIn(work).size(), row.path.starts_with(work + "/") ? 1u : 0u);
  }
  // The user's own file there, and one of the directory's owner, are the
  // user's to replace.
  for (const uid_t owner : {uid_t(0), kNobody}) {
    SCOPED_TRACE("a file of uid " + std::to_string(owner) + " in a sticky directory of its own");
    const std::string owned = makeDirectory("owned-" + std::to_string(owner), 01777, owner);
    writeFile(owned + "/out.txt", "old\r\n");
    ASSERT_EQ(chown((owned + "/out.txt").c_str(), owner, owner), 0);
    chmod((owned + "/out.txt").c_str(), 0644);
    const RunResult r = sort(work, owned + "/out.txt");
    EXPECT_EQ(unsoundEnd(r, owned + "/out.txt", owner, "old\r\n"), "") << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(look(owned + "/out.txt").mode, 0644u);
  }
}

// The destination is nobody's, in a sticky world-writable directory of
// nobody's, so the sorted file is to be nobody's too, and gets that owner
// before it takes the destination's name. Nobody may rename any file there,
// and tries, at every event until it succeeds, to put a link to root's
// canary in the place of every file the run makes (the destination itself it
// leaves alone): the run ends soundly and never writes the canary, and nor
// does a second, ordinary run to the same destination.
TEST_F(SharedDirectoryAttackTest, AFileSwappedInAnotherUsersStickyDirectoryNeverWritesTheCanary) {
  const std::string work = makeDirectory("work", 01777);
  const std::string other = makeDirectory("other", 01777, kNobody);
  const std::string destination = other + "/out.txt";
  writeFile(destination, "old\r\n");
  ASSERT_EQ(chown(destination.c_str(), kNobody, kNobody), 0);
  chmod(destination.c_str(), 0644);
  {
    Attacker attacker(
        home, {"--watch", work, "--watch", other, "--swap-link", canary, "--spare", destination});
    ASSERT_TRUE(attacker.ready());
    const RunResult r = sort(work, destination);
    const LogLines log = attacker.stop();
    EXPECT_EQ(unsoundEnd(r, destination, kNobody, "old\r\n"), "") << r.out << logText(log);
    expectCanaryUntouched();
  }
  const Node now = look(destination);
  if (now.regular) {
    const RunResult again = sort(work, destination);
    EXPECT_EQ(unsoundEnd(again, destination, kNobody, now.bytes), "") << "the second run\n"
                                                                      << again.out;
  }
  expectCanaryUntouched();
}

// A new destination under umask 022 becomes 0644, but only once it holds
// the sorted records: the attacker opens every file that appears in the
// current directory and the destination's, at once and again whenever its
// attributes change, keeps what it opened and reads it to the end, and gets
// nothing but through the destination's own name, and there the whole sorted
// file or nothing.
TEST_F(SharedDirectoryAttackTest, NoByteOfTheSortedRecordsIsReadBeforeTheDestinationHoldsThem) {
  const Umask mask(022);
  for (mode_t mode : {mode_t(01777), mode_t(0755)}) {
    SCOPED_TRACE("directories of mode " + octal(mode));
    const std::string work = makeDirectory("work-" + octal(mode), mode);
    const std::string dest = makeDirectory("dest-" + octal(mode), mode);
    const std::string destination = dest + "/out.txt";
    Attacker attacker(home, {"--watch", work, "--watch", dest, "--read"});
    ASSERT_TRUE(attacker.ready());
    const RunResult r = sort(work, destination);
    const LogLines log = attacker.stop();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const Node d = look(destination);
    EXPECT_TRUE(d.regular && d.owner == 0 && d.mode == 0644 && d.bytes == sorted)
        << describe(d, sorted);
    uint64_t leaked = 0;
    int tries = 0;
    for (const auto& line : log) {
      tries += line[0] == "denied" || line[0] == "got";
      if (line[0] != "got") continue;
      const uint64_t bytes = std::stoull(line[3]);
      if (line[1] == destination) {
        EXPECT_TRUE(bytes == 0 || (bytes == sorted.size() && std::stoull(line[4]) == fnv(sorted)))
            << "through the destination's name, opened at " << line[2] << ", the attacker read "
            << bytes << " bytes that are not the whole sorted file";
      } else {
        leaked += bytes;
        EXPECT_EQ(bytes, 0u) << "the attacker opened " << line[1] << " at " << line[2]
                             << " and read " << bytes << " bytes";
      }
    }
    EXPECT_GT(tries, 0) << "the attacker saw no file of the run's";
    std::printf("directories of mode %s: %d opens tried, %llu bytes read before the destination\n",
                octal(mode).c_str(), tries, static_cast<unsigned long long>(leaked));
  }
}

std::string protectedSymlinks() {
  if (!fileExists("/proc/sys/fs/protected_symlinks")) return "absent";
  std::string value = readFile("/proc/sys/fs/protected_symlinks");
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// In a sticky world-writable directory a link of another user's may point
// anywhere: the destination as typed is refused (30) and the link and what
// it points at are left alone, whatever the kernel's protected_symlinks
// (which refuses such a link to root when set) says.
TEST_F(SharedDirectoryAttackTest, AnotherUsersLinkInAStickyDirectoryIsRefused) {
  const std::string setting = protectedSymlinks();
  RecordProperty("protected_symlinks", setting);
  std::printf("fs.protected_symlinks is %s\n", setting.c_str());
  const std::string shared = makeDirectory("shared", 01777);
  const std::string link = shared + "/out.txt";
  const std::string unmade = vault + "/new.txt";
  struct Row {
    const char* what;
    std::string cwd;
    std::string typed;
    std::string target;
  } rows[] = {
      {"to root's file, named from the directory above", scratch.path(), "shared/out.txt", canary},
      {"to root's file, named in the sticky directory", shared, "out.txt", canary},
      {"to a name no file has", scratch.path(), "shared/out.txt", unmade},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    empty(shared);
    ASSERT_EQ(symlink(row.target.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);
    const RunResult r = sort(row.cwd, row.typed);
    EXPECT_EQ(r.exitCode, 30) << r.out;
    EXPECT_NE(r.out.find("\nInvalid output file" + row.typed + "\n"), std::string::npos) << r.out;
    expectCanaryUntouched();
    EXPECT_FALSE(fileExists(unmade));
    const Node after = look(link);
    EXPECT_TRUE(after.link && after.owner == kNobody && after.linkTarget == row.target)
        << "the link is now " << describe(after, sorted);
  }
}

// The rule holds for a link at any part of the path, not only the last: a
// link of nobody's in a sticky directory that everyone may write, on the
// way to root's directory, is refused (30) wherever it stands, and nothing
// behind it is written or made. Root's own link on the way is followed.
TEST_F(SharedDirectoryAttackTest, AnotherUsersLinkAtAnyPartOfThePathIsRefused) {
  const std::string shared = makeDirectory("shared", 01777);
  const std::string sub = makeDirectory("shared/sub", 01777);
  const std::string targets = makeDirectory("targets", 0755);
  auto plant = [](const std::string& target, const std::string& at, uid_t owner) {
    unlink(at.c_str());
    ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
    ASSERT_EQ(lchown(at.c_str(), owner, owner), 0);
  };
  struct Row {
    const char* what;
    std::string cwd;
    std::string typed;
  } rows[] = {
      {"as the directory", scratch.path(), "shared/d/canary"},
      {"as a directory deeper down", scratch.path(), "shared/sub/d/canary"},
      {"as the first part", shared, "d/canary"},
      {"reached through root's own link", scratch.path(), "shared/mine/d/canary"},
      {"as the directory of a new file", scratch.path(), "shared/d/new.txt"},
      {"in the target of the destination's own link", scratch.path(), "shared/sub/out.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    plant(vault, shared + "/d", kNobody);
    plant(vault, sub + "/d", kNobody);
    plant("sub", shared + "/mine", 0);
    plant("d/canary", sub + "/out.txt", 0);
    const RunResult r = sort(row.cwd, row.typed);
    EXPECT_EQ(r.exitCode, 30) << r.out;
    EXPECT_NE(r.out.find("\nInvalid output file" + row.typed + "\n"), std::string::npos) << r.out;
    expectCanaryUntouched();
    EXPECT_FALSE(fileExists(vault + "/new.txt"));
    EXPECT_EQ(namesIn(vault).size(), 2u) << "a file was made in root's directory";
    EXPECT_TRUE(look(shared + "/d").link && look(shared + "/d").owner == kNobody);
  }
  // Root's links, on the way and as the destination, are root's own way.
  plant(targets, shared + "/mine", 0);
  writeFile(targets + "/out.txt", "old\r\n");
  const RunResult r = sort(scratch.path(), "shared/mine/out.txt");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(look(targets + "/out.txt").bytes == sorted);
  expectCanaryUntouched();
}

// The command the swap runs, as nobody, in the destination's directory.
std::string swapCommand;

// Nobody puts a file of his own in the destination's place while the sort
// runs (at its first write of the sorted records): in a directory that
// everyone may write, and in a sticky one of his own, the run then stops
// with 31, the sorted records kept, root's and private, and nobody's file
// left as it is. In root's sticky directory he cannot touch root's file, and
// the run completes, the destination root's with its mode.
TEST_F(SharedDirectoryAttackTest, ADestinationSwappedDuringTheSortIsNeverReplaced) {
  const std::string work = makeDirectory("work", 0700);
  struct Row {
    const char* what;
    mode_t mode;
    uid_t directoryOwner;
    uid_t destinationOwner;
    bool swapped;
  } rows[] = {
      {"a directory everyone may write", 0777, 0, kNobody, true},
      {"nobody's sticky directory", 01777, kNobody, kNobody, true},
      {"root's sticky directory", 01777, 0, 0, false},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string dir =
        makeDirectory("swap-" + std::to_string(++index), row.mode, row.directoryOwner);
    const std::string destination = dir + "/out.txt";
    writeFile(destination, "old\r\n");
    ASSERT_EQ(chown(destination.c_str(), row.destinationOwner, row.destinationOwner), 0);
    chmod(destination.c_str(), 0644);
    swapCommand = "cd " + shellWord(dir) + " && " + kAsNobody +
                  "sh -c 'mv out.txt gone.txt && printf mine > out.txt' 2>/dev/null";
    const test::Fault swap{platform::FileOperation::write, 1, 0,
                           [] { static_cast<void>(std::system(swapCommand.c_str())); }};
    const test::ChildRun r = test::runInChild(work, {inputPath, destination, "CRLF", kKey}, {swap});
    if (!row.swapped) {
      EXPECT_EQ(r.exitCode, 0) << r.console;
      const Node d = look(destination);
      EXPECT_TRUE(d.regular && d.owner == 0 && d.mode == 0644 && d.bytes == sorted)
          << describe(d, sorted);
      continue;
    }
    EXPECT_EQ(r.exitCode, 31) << r.console;
    const std::string stop = "Runtime error 31: destination " + destination +
                             " changed during the sort; the sorted records are in ";
    const size_t at = r.console.find(stop);
    ASSERT_NE(at, std::string::npos) << r.console;
    const std::string kept =
        r.console.substr(at + stop.size(), r.console.find('\n', at) - at - stop.size());
    const Node k = look(kept);
    EXPECT_TRUE(k.regular && k.owner == 0 && k.mode == 0600 && k.bytes == sorted)
        << kept << " is " << describe(k, sorted);
    const Node d = look(destination);
    EXPECT_TRUE(d.regular && d.owner == kNobody && d.bytes == "mine") << describe(d, sorted);
    EXPECT_TRUE(look(dir + "/gone.txt").bytes == "old\r\n");
    EXPECT_EQ(r.console.find("Kestrel Complete."), std::string::npos) << r.console;
  }
  expectCanaryUntouched();
}

// Twelve runs of root's at once, each from a directory of its own, sort
// their own records onto one file of nobody's, mode 0664. Each either
// completes, the destination then holding its records with nobody's owner
// and mode 0664, or stops with 31 and keeps its records, private; none
// replaces a file another run put there, and the destination ends with one
// run's records, nobody's, 0664.
TEST_F(SharedDirectoryAttackTest, ConcurrentRunsOntoOneDestinationNeverTakeAnothersFile) {
  constexpr int kRuns = 12;
  const std::string shared = makeDirectory("shared", 0755);
  const std::string destination = shared + "/out.txt";
  writeFile(destination, "old\r\n");
  ASSERT_EQ(chown(destination.c_str(), kNobody, kNobody), 0);
  chmod(destination.c_str(), 0664);
  const std::string lines = readFile(inputPath);
  std::vector<std::string> outputs;
  std::vector<std::unique_ptr<test::BackgroundRun>> runs;
  for (int i = 0; i < kRuns; ++i) {
    // A last record of its own, "~run NN", sorts after every other.
    char own[64];
    std::snprintf(own, sizeof own, "~run %02d%31s\r\n", i, "");
    const std::string work = makeDirectory("run-" + std::to_string(i), 0700);
    writeFile(work + "/in.txt", lines + own);
    outputs.push_back(sorted + own);
  }
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(std::make_unique<test::BackgroundRun>(
        std::vector<std::string>{"in.txt", destination, "CRLF", kKey},
        scratch.file("run-" + std::to_string(i))));
  }
  int completed = 0;
  std::vector<bool> ok(kRuns, false);
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const int code = runs[i]->finish();
    const std::string out = runs[i]->output();
    if (code == 0) {
      ok[size_t(i)] = true;
      ++completed;
      continue;
    }
    EXPECT_EQ(code, 31) << out;
    const std::string stop = "Runtime error 31: destination " + destination +
                             " changed during the sort; the sorted records are in ";
    const size_t at = out.find(stop);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string kept = out.substr(at + stop.size(), out.find('\n', at) - at - stop.size());
    const Node k = look(kept);
    EXPECT_TRUE(k.regular && k.owner == 0 && k.mode == 0600 && k.bytes == outputs[size_t(i)])
        << kept << " is " << describe(k, sorted);
    unlink(kept.c_str());
  }
  std::printf("%d runs at once: %d completed, %d stopped\n", kRuns, completed, kRuns - completed);
  EXPECT_GT(completed, 0);
  const Node d = look(destination);
  EXPECT_TRUE(d.regular && d.owner == kNobody && d.mode == 0664) << describe(d, sorted);
  const auto winner = std::find(outputs.begin(), outputs.end(), d.bytes);
  ASSERT_NE(winner, outputs.end())
      << "the destination holds no run's records: " << describe(d, sorted);
  EXPECT_TRUE(ok[size_t(winner - outputs.begin())])
      << "the records there are of a run that stopped";
  EXPECT_EQ(namesIn(shared), std::vector<std::string>{"out.txt"});
}

// A link that only root, or the directory's owner, could have put there is
// the user's own way to a file, and is followed: its target gets the sorted
// records and the link stays.
TEST_F(SharedDirectoryAttackTest, ALinkNoOtherUserCouldHaveMadeIsFollowed) {
  const std::string targets = makeDirectory("targets", 0755);
  const std::string target = targets + "/target.txt";
  struct Row {
    const char* what;
    const char* directory;
    mode_t mode;
    uid_t owner;
  } rows[] = {{"root's link in a sticky directory", "sticky", 01777, 0},
              {"nobody's link in a directory only root may write", "closed", 0755, kNobody}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    writeFile(target, "old\r\n");
    chmod(target.c_str(), 0644);
    makeDirectory(row.directory, row.mode);
    const std::string typed = std::string(row.directory) + "/out.txt";
    ASSERT_EQ(symlink(target.c_str(), scratch.file(typed).c_str()), 0);
    ASSERT_EQ(lchown(scratch.file(typed).c_str(), row.owner, row.owner), 0);
    const RunResult r = sort(scratch.path(), typed);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const Node after = look(target);
    EXPECT_TRUE(after.regular && after.owner == 0 && after.bytes == sorted)
        << "the link's target is " << describe(after, sorted);
    const Node link = look(scratch.file(typed));
    EXPECT_TRUE(link.link && link.linkTarget == target) << describe(link, sorted);
  }
}

// While the run makes run files in a world-writable current directory, with
// or without the sticky bit, the attacker tries to open every file that
// appears there, at once and whenever its attributes change: every open
// fails, and the run sorts. (The destination is root's private file
// elsewhere, so only the run's own files of the current directory are tried.)
TEST_F(SharedDirectoryAttackTest, NoFileTheRunMakesInTheCurrentDirectoryOpensForAnotherUser) {
  const std::string keep = makeDirectory("keep", 0700);
  const std::string destination = keep + "/out.txt";
  for (mode_t mode : {mode_t(0777), mode_t(01777)}) {
    SCOPED_TRACE("a current directory of mode " + octal(mode));
    const std::string work = makeDirectory("work-" + octal(mode), mode);
    writeFile(destination, "old\r\n");
    chmod(destination.c_str(), 0600);
    Attacker attacker(home, {"--watch", work, "--read"});
    ASSERT_TRUE(attacker.ready());
    const RunResult r = sort(work, destination);
    const LogLines log = attacker.stop();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(readFile(destination) == sorted) << "the destination is not sorted";
    int denied = 0;
    for (const auto& line : log) {
      if (line[0] == "got") {
        ADD_FAILURE() << "the attacker opened " << line[1] << " at " << line[2] << " and read "
                      << line[3] << " bytes";
      } else if (line[0] == "denied" && line[3] == "EACCES") {
        ++denied;
      } else if (line[0] == "denied") {
        // A run file may be gone before the attacker gets to it.
        EXPECT_EQ(line[3], "ENOENT") << line[1] << " at " << line[2];
      }
    }
    EXPECT_GT(denied, 0) << "the attacker tried no file of the run's" << logText(log);
  }
}

// Every kind of destination, from a world-writable current directory with and
// without the sticky bit. Without it, any user may rename the destination
// itself, so there the destination lies in a directory only root may write;
// with it, in the current directory or another sticky one. The attacker
// first puts a link to the canary in the place of every file the run makes
// in the directories it may write, at every event until it succeeds, then,
// in a second run, reads every file that appears. The run ends soundly, and
// the attacker reads nothing but what the destination's name holds.
TEST_F(SharedDirectoryAttackTest, EveryKindOfDestinationReachesItsNameByDescriptor) {
  const Umask mask(022);
  // /dev/shm, where there is one to write, is another file system.
  std::unique_ptr<ScratchDir> elsewhere;
  if (access("/dev/shm", W_OK | X_OK) == 0) elsewhere = std::make_unique<ScratchDir>("/dev/shm");
  struct stat here {
  }, there{};
  const bool otherFileSystem = elsewhere && stat(scratch.path().c_str(), &here) == 0 &&
                               stat(elsewhere->path().c_str(), &there) == 0 &&
                               here.st_dev != there.st_dev;
  enum class Kind { fresh, existing, inPlace, othersFile, otherDirectory, otherFileSystem };
  struct Row {
    const char* what;
    Kind kind;
  } rows[] = {{"a new destination", Kind::fresh},
              {"an existing destination", Kind::existing},
              {"the input itself", Kind::inPlace},
              {"nobody's file", Kind::othersFile},
              {"a destination in another directory", Kind::otherDirectory},
              {"a destination on another file system", Kind::otherFileSystem}};
  for (mode_t mode : {mode_t(0777), mode_t(01777)}) {
    for (const Row& row : rows) {
      if (row.kind == Kind::otherFileSystem && !otherFileSystem) continue;
      for (const bool reading : {false, true}) {
        SCOPED_TRACE(std::string(row.what) + ", directories of mode " + octal(mode) +
                     (reading ? ", the attacker reading" : ", the attacker linking"));
        const bool sticky = (mode & S_ISVTX) != 0;
        const std::string work = makeDirectory("work", mode);
        const std::string destDir = sticky ? work : makeDirectory("dest", 0755);
        const std::string other = makeDirectory("other", sticky ? mode : 0755);
        empty(work);
        empty(destDir);
        empty(other);
        std::string input = inputPath;
        std::string destination = destDir + "/out.txt";
        std::vector<std::string> watched = {"--watch", work, "--watch", destDir};
        uid_t owner = 0;
        std::optional<std::string> old = "old\r\n";
        switch (row.kind) {
          case Kind::fresh:
            old.reset();
            break;
          case Kind::inPlace:
            input = destination = destDir + "/in.txt";
            writeFile(input, readFile(inputPath));
            old = readFile(inputPath);
            break;
          case Kind::othersFile:
            owner = kNobody;
            break;
          case Kind::otherDirectory:
            destination = other + "/out.txt";
            watched.insert(watched.end(), {"--watch", other});
            break;
          case Kind::otherFileSystem:
            destination = elsewhere->file("out.txt");  // not the attacker's to watch
            unlink(destination.c_str());
            break;
          case Kind::existing:
            break;
        }
        if (old && row.kind != Kind::inPlace) writeFile(destination, *old);
        if (old) {
          ASSERT_EQ(chown(destination.c_str(), owner, owner), 0);
          chmod(destination.c_str(), row.kind == Kind::inPlace ? 0600 : 0644);
        }
        std::vector<std::string> args = watched;
        if (reading) {
          args.push_back("--read");
        } else {
          args.insert(args.end(), {"--swap-link", canary, "--spare", destination});
        }
        Attacker attacker(home, args);
        ASSERT_TRUE(attacker.ready());
        const RunResult r = test::runKestrel({input, destination, "CRLF", kKey}, work);
        const LogLines log = attacker.stop();
        if (sticky && row.kind == Kind::othersFile) {
          // Nobody's file in root's sticky directory may be a trap: refused.
          EXPECT_EQ(r.exitCode, 30) << r.out;
          EXPECT_TRUE(look(destination).bytes == *old) << describe(look(destination), sorted);
          continue;
        }
        EXPECT_EQ(unsoundEnd(r, destination, owner, old), "") << r.out << logText(log);
        expectCanaryUntouched();
        for (const auto& line : log) {
          if (line[0] != "got" || std::stoull(line[3]) == 0) continue;
          const bool whole =
              std::stoull(line[3]) == sorted.size() && std::stoull(line[4]) == fnv(sorted);
          const bool wasOld =
              old && std::stoull(line[3]) == old->size() && std::stoull(line[4]) == fnv(*old);
          // An existing destination's permissions (0644 here) go to the sorted
          // file before it takes the name, and the old file leaves it under
          // the staged name: there it may be read too, but only whole.
          const bool staged =
              old && row.kind != Kind::inPlace && line[1].starts_with(destination + ".kestrel-");
          EXPECT_TRUE((line[1] == destination || staged) && (whole || wasOld))
              << "the attacker opened " << line[1] << " at " << line[2] << " and read " << line[3]
              << " bytes";
        }
        if (row.kind == Kind::otherFileSystem) unlink(destination.c_str());
      }
    }
  }
}

// ---- A destination that can take no new file ----

// Found when the destination is looked at, before pass 1, and not when the
// sorted file is to take its place.
void expectRefusedBeforePassOne(const RunResult& r, const std::string& destination) {
  EXPECT_EQ(r.exitCode, 30) << r.out;
  EXPECT_NE(r.out.find("\nInvalid output file" + destination + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Pass 1"), std::string::npos) << r.out;
}

// /proc takes no new file, not even root's.
TEST(UnwritableDestinationTest, UnderProcIsRefusedBeforePassOne) {
  ScratchDir dir;
  writeFile(dir.file("in.txt"), "pear\r\napple\r\nfig\r\n");
  const std::string destination = "/proc/kestrel-test-out.txt";
  ASSERT_FALSE(fileExists(destination));
  expectRefusedBeforePassOne(test::runKestrel({"in.txt", destination}, dir.path()), destination);
  EXPECT_FALSE(fileExists(destination));
  EXPECT_EQ(dir.list(), std::vector<std::string>{"in.txt"});
}

// A directory the user may not write: as an ordinary user (nobody, when the
// tests run as root, whom no directory's mode stops), from a current
// directory the user may write.
TEST(UnwritableDestinationTest, InADirectoryTheUserMayNotWriteIsRefusedBeforePassOne) {
  ScratchDir dir;
  std::string asUser;
  if (getuid() == 0) {
    if (test::runShell(kAsNobody + "true", "/").exitCode != 0) {
      GTEST_SKIP() << "root may write any directory; needs setpriv to run as another user";
    }
    asUser = kAsNobody;
  }
  chmod(dir.path().c_str(), 0755);
  writeFile(dir.file("in.txt"), "pear\r\napple\r\nfig\r\n");
  chmod(dir.file("in.txt").c_str(), 0644);
  mkdir(dir.file("work").c_str(), 0700);
  chmod(dir.file("work").c_str(), 0777);
  mkdir(dir.file("closed").c_str(), 0700);
  chmod(dir.file("closed").c_str(), 0555);
  if (test::runShell(asUser + "test -x " + shellWord(KESTREL_BINARY) + " -a -r in.txt -a -w work",
                     dir.path())
          .exitCode != 0) {
    GTEST_SKIP() << "the user cannot reach the binary or the scratch directory " << dir.path();
  }
  const std::string destination = "../closed/out.txt";
  expectRefusedBeforePassOne(
      test::runShell(asUser + shellWord(KESTREL_BINARY) + " ../in.txt " + destination,
                     dir.file("work")),
      destination);
  EXPECT_TRUE(namesIn(dir.file("closed")).empty());
  EXPECT_TRUE(namesIn(dir.file("work")).empty()) << "the run left a file";
}

}  // namespace
}  // namespace kestrel
