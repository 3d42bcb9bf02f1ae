// Runs one command and reports what it cost.
//
//   bench_time OUTPUT COMMAND [ARGUMENT...]
//
// The command's standard output goes to the file OUTPUT ("-" for /dev/null),
// its standard error to /dev/null. One line goes to standard output:
//
//   wall-seconds user-seconds system-seconds peak-rss-kib exit-code
//
// The peak resident memory is the command's own: the kernel counts in it the
// memory of the process that exec'd the command, so the command is started
// from this small program and not from a large interpreter.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

double seconds(const timeval& t) {
  return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_time OUTPUT COMMAND [ARGUMENT...]\n");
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
  if (wait4(child, &status, 0, &usage) < 0) {
    std::perror("bench_time: wait4");
    return 2;
  }
  const double wall = now() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.6f %.6f %.6f %ld %d\n", wall, seconds(usage.ru_utime), seconds(usage.ru_stime),
              usage.ru_maxrss, code);
  return 0;
}
