// Runs one command and reports what it cost.
//
//   bench_time [-d DIRECTORY] OUTPUT COMMAND [ARGUMENT...]
//
// The command's standard output goes to the file OUTPUT ("-" for /dev/null),
// its standard error to /dev/null. One line goes to standard output:
//
//   wall-seconds user-seconds system-seconds peak-rss-kib peak-private-kib
//   peak-disk-bytes exit-code
//
// The peak resident memory is the command's own: the kernel counts in it the
// memory of the process that exec'd the command, so the command is started
// from this small program and not from a large interpreter. It includes the
// pages of files the command maps, which are the page cache's; the peak
// private memory (RssAnon: the command's own heap, stacks and buffers) is
// sampled every 5 ms from /proc while it runs, and may miss a shorter peak.
// With -d, the disk that the files directly in DIRECTORY take (their
// allocated blocks, st_blocks * 512) is sampled with it: the command's
// temporary files, when DIRECTORY is where it makes them and holds nothing
// else. A file deleted while still open is no longer seen; 0 without -d.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

double seconds(const timeval& t) {
  return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// The RssAnon line of /proc/PID/status, in KiB; 0 when it cannot be read.
long privateKib(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", int(pid));
  FILE* status = std::fopen(path, "r");
  if (status == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "RssAnon: %ld", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

// The bytes allocated to the regular files directly in `directory`; a file
// removed between the listing and its stat counts for nothing.
long long diskBytes(DIR* directory) {
  rewinddir(directory);
  long long bytes = 0;
  while (const dirent* entry = readdir(directory)) {
    struct stat status {};
    if (fstatat(dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode)) {
      bytes += static_cast<long long>(status.st_blocks) * 512;
    }
  }
  return bytes;
}

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  DIR* sampled = nullptr;
  if (argc >= 3 && std::strcmp(argv[1], "-d") == 0) {
    sampled = opendir(argv[2]);
    if (sampled == nullptr) {
      std::perror("bench_time: opendir");
      return 2;
    }
    argc -= 2;
    argv += 2;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_time [-d DIRECTORY] OUTPUT COMMAND [ARGUMENT...]\n");
    return 2;
  }
  const char* output = std::strcmp(argv[1], "-") == 0 ? "/dev/null" : argv[1];
  const double start = now();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("bench_time: fork");
    return 2;
  }
  if (child == 0) {
    const int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_RDWR);
    if (out < 0 || null < 0) _exit(126);
    dup2(null, 0);
    dup2(out, 1);
    dup2(null, 2);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  long peakPrivate = 0;
  long long peakDisk = 0;
  for (;;) {
    const pid_t done = wait4(child, &status, WNOHANG, &usage);
    if (done < 0) {
      std::perror("bench_time: wait4");
      return 2;
    }
    if (done == child) break;
    const long kib = privateKib(child);
    if (kib > peakPrivate) peakPrivate = kib;
    if (sampled != nullptr) {
      const long long bytes = diskBytes(sampled);
      if (bytes > peakDisk) peakDisk = bytes;
    }
    const timespec pause{0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
  const double wall = now() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (sampled != nullptr) closedir(sampled);
  std::printf("%.6f %.6f %.6f %ld %ld %lld %d\n", wall, seconds(usage.ru_utime),
              seconds(usage.ru_stime), usage.ru_maxrss, peakPrivate, peakDisk, code);
  return 0;
}
