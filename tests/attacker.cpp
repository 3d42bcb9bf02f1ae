// The other user of the shared-directory tests (shared_directory_e2e_test.cpp).
// Run as the user nobody while Kestrel runs as root, it watches directories of
// a test's scratch area with inotify and, at the events on every file made
// there while it watches, either puts a file or a symbolic link of its own in
// that file's place or reads the file. It writes what it did and what it got
// to a log, one line each, and ends when the stop file appears.
//
//   kestrel_attacker --scratch DIR --log FILE --ready FILE --stop FILE
//                    --watch DIR [--watch DIR...] [--spare PATH...]
//                    (--swap-file | --swap-link TARGET | --read) [--at-event K]
//
// --scratch   the test's scratch directory ("kestrel-test-..."): every other
//             path must lie in it, so the program can act on nothing else
// --ready     made once every watch is set, so the test starts Kestrel after
// --stop      the program ends when it appears (or after 30 s, exit code 3)
// --spare     a path never acted on (a file that is the attacker's own anyway)
// --swap-file the file is renamed away (to "attacker-N" beside it) and a file
//             of the attacker's, "EVIL\r\n", made under its name
// --swap-link TARGET  the same with a symbolic link to TARGET in its place
// --at-event  swap at the K-th event on each file only (counted from the one
//             that made it); without, at every event until a swap succeeds
// --read      open the file for reading when it appears and at each change
//             of its attributes, read what it holds, keep the descriptor and
//             read what comes later, until the end
//
// Log lines, fields separated by tabs (EVENT is the inotify event's name
// without "IN_", ERRNO an error's symbolic name):
//   swapped PATH EVENT K                the attacker's file or link is in place
//   failed PATH EVENT K rename|plant ERRNO
//   denied PATH EVENT ERRNO             an open for reading failed
//   got PATH EVENT BYTES HASH           what one open read, in all (64-bit FNV-1a)

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kWatchedEvents = IN_CREATE | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE |
                                    IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
constexpr auto kTimeout = std::chrono::seconds(30);
// The attacker's own names in the watched directories: never acted on.
constexpr char kOwnPrefix[] = "attacker-";

enum class Action { none, swapFile, swapLink, read };

struct Options {
  std::string scratch, log, ready, stop, linkTarget;
  std::vector<std::string> watched;
  std::set<std::string> spared;
  Action action = Action::none;
  int atEvent = 0;  // 0: every event until a swap succeeds
};

// A file made while the attacker watches, by its path.
struct Seen {
  int events = 0;
  bool done = false;  // swapped, or its one chance (--at-event) taken
};

struct Reading {
  std::string path;
  std::string event;
  int fd = -1;
  uint64_t bytes = 0;
  uint64_t hash = kFnvOffset;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "kestrel_attacker: %s\n", why);
  std::exit(2);
}

bool inside(const std::string& path, const std::string& scratch) {
  return path.size() > scratch.size() + 1 && path.compare(0, scratch.size(), scratch) == 0 &&
         path[scratch.size()] == '/' && path.find("/../") == std::string::npos &&
         path.substr(path.size() - 3) != "/..";
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("no value after " + word).c_str());
      return argv[++i];
    };
    if (word == "--scratch") {
      o.scratch = value();
    } else if (word == "--log") {
      o.log = value();
    } else if (word == "--ready") {
      o.ready = value();
    } else if (word == "--stop") {
      o.stop = value();
    } else if (word == "--watch") {
      o.watched.push_back(value());
    } else if (word == "--spare") {
      o.spared.insert(value());
    } else if (word == "--swap-file") {
      o.action = Action::swapFile;
    } else if (word == "--swap-link") {
      o.action = Action::swapLink;
      o.linkTarget = value();
    } else if (word == "--read") {
      o.action = Action::read;
    } else if (word == "--at-event") {
      o.atEvent = std::atoi(value().c_str());
    } else {
      usage(("unknown word " + word).c_str());
    }
  }
  const size_t slash = o.scratch.rfind('/');
  if (o.scratch.empty() || o.scratch[0] != '/' || slash == std::string::npos ||
      o.scratch.compare(slash + 1, 13, "kestrel-test-") != 0) {
    usage("--scratch must name a test's scratch directory (/.../kestrel-test-...)");
  }
  std::vector<std::string> paths = o.watched;
  paths.insert(paths.end(), {o.log, o.ready, o.stop});
  if (o.action == Action::swapLink) paths.push_back(o.linkTarget);
  for (const std::string& path : paths) {
    if (!inside(path, o.scratch)) usage(("outside the scratch directory: " + path).c_str());
  }
  if (o.watched.empty() || o.action == Action::none) usage("nothing to watch or to do");
  return o;
}

const char* eventName(uint32_t mask) {
  if (mask & IN_CREATE) return "CREATE";
  if (mask & IN_MOVED_TO) return "MOVED_TO";
  if (mask & IN_MOVED_FROM) return "MOVED_FROM";
  if (mask & IN_OPEN) return "OPEN";
  if (mask & IN_CLOSE_WRITE) return "CLOSE_WRITE";
  if (mask & IN_CLOSE_NOWRITE) return "CLOSE_NOWRITE";
  return "ATTRIB";
}

const char* errnoName(int error) {
  const char* name = strerrorname_np(error);
  return name ? name : "unknown";
}

class Attacker {
 public:
  Attacker(Options options, FILE* log) : o_(std::move(options)), log_(log) {}

  void onEvent(const std::string& directory, const inotify_event& event) {
    if (event.len == 0 || (event.mask & IN_ISDIR)) return;
    const std::string name = event.name;
    const std::string path = directory + "/" + name;
    if (name.rfind(kOwnPrefix, 0) == 0 || o_.spared.count(path)) return;
    // Only files made while the attacker watches are Kestrel's.
    auto at = seen_.find(path);
    if (at == seen_.end()) {
      if (!(event.mask & (IN_CREATE | IN_MOVED_TO))) return;
      at = seen_.emplace(path, Seen{}).first;
    }
    Seen& file = at->second;
    if (file.done) return;
    ++file.events;
    const char* what = eventName(event.mask);
    if (o_.action == Action::read) {
      if (event.mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB)) openForReading(path, what);
      readMore();
      return;
    }
    if (o_.atEvent != 0 && file.events != o_.atEvent) return;
    swap(directory, path, what, file);
  }

  // Reads what the open files still hold and logs what each open got.
  void finish() {
    readMore();
    for (const Reading& r : readings_) {
      std::fprintf(log_, "got\t%s\t%s\t%llu\t%llu\n", r.path.c_str(), r.event.c_str(),
                   static_cast<unsigned long long>(r.bytes),
                   static_cast<unsigned long long>(r.hash));
      close(r.fd);
    }
  }

 private:
  void swap(const std::string& directory, const std::string& path, const char* what, Seen& file) {
    const std::string stash = directory + "/" + kOwnPrefix + std::to_string(++stashes_);
    if (o_.atEvent != 0) file.done = true;
    if (rename(path.c_str(), stash.c_str()) != 0) {
      std::fprintf(log_, "failed\t%s\t%s\t%d\trename\t%s\n", path.c_str(), what, file.events,
                   errnoName(errno));
      return;
    }
    file.done = true;
    bool planted = false;
    if (o_.action == Action::swapLink) {
      planted = symlink(o_.linkTarget.c_str(), path.c_str()) == 0;
    } else {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      planted = fd >= 0 && write(fd, "EVIL\r\n", 6) == 6;
      if (fd >= 0) close(fd);
    }
    if (planted) {
      std::fprintf(log_, "swapped\t%s\t%s\t%d\n", path.c_str(), what, file.events);
    } else {
      std::fprintf(log_, "failed\t%s\t%s\t%d\tplant\t%s\n", path.c_str(), what, file.events,
                   errnoName(errno));
    }
  }

  void openForReading(const std::string& path, const char* what) {
    // Never through a link, and never waiting for a FIFO's writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(log_, "denied\t%s\t%s\t%s\n", path.c_str(), what, errnoName(errno));
      return;
    }
    readings_.push_back({path, what, fd});
  }

  void readMore() {
    char block[65536];
    for (Reading& r : readings_) {
      for (ssize_t n; (n = read(r.fd, block, sizeof block)) > 0;) {
        r.bytes += uint64_t(n);
        for (ssize_t i = 0; i < n; ++i) r.hash = (r.hash ^ uint8_t(block[i])) * kFnvPrime;
      }
    }
  }

  Options o_;
  FILE* log_;
  std::map<std::string, Seen> seen_;
  std::vector<Reading> readings_;
  int stashes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  FILE* log = std::fopen(options.log.c_str(), "w");
  if (!log) usage("cannot make the log file");
  const int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify < 0) usage("no inotify");
  std::map<int, std::string> directories;
  for (const std::string& directory : options.watched) {
    const int watch = inotify_add_watch(notify, directory.c_str(), kWatchedEvents);
    if (watch < 0) usage(("cannot watch " + directory + ": " + errnoName(errno)).c_str());
    directories[watch] = directory;
  }
  const int ready = open(options.ready.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (ready < 0) usage("cannot make the ready file");
  close(ready);

  Attacker attacker(options, log);
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  alignas(inotify_event) char buffer[65536];
  struct stat st;
  int status = 0;
  while (stat(options.stop.c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      status = 3;
      break;
    }
    pollfd wait{notify, POLLIN, 0};
    if (poll(&wait, 1, 5) <= 0) continue;
    const ssize_t n = read(notify, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_Q_OVERFLOW) std::fprintf(log, "overflow\n");
      auto directory = directories.find(event->wd);
      if (directory != directories.end()) attacker.onEvent(directory->second, *event);
      at += ssize_t(sizeof(inotify_event) + event->len);
    }
  }
  attacker.finish();
  return std::fclose(log) == 0 ? status : 2;
}
