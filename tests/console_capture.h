// Points Kestrel's console at a file, so that a test can read what was
// written, also from inside a gtest death-test child (EXPECT_EXIT forks, so
// the parent reads the file the child wrote).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/console.h"
#include "test_support.h"

namespace kestrel::test {

class ConsoleCapture {
 public:
  explicit ConsoleCapture(bool terminal = false, int columns = 80, int rows = 25)
      : terminal_(terminal), columns_(columns), rows_(rows), path_(dir_.file("console")) {
    writeFile(path_, "");
  }
  ~ConsoleCapture() {
    if (fd_ >= 0) {
      platform::resetConsoleForTesting(1, false, 80, 25);
      ::close(fd_);
    }
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // From here on the console writes into the capture file, with an empty
  // screen.
  void start() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    platform::resetConsoleForTesting(fd_, terminal_, columns_, rows_);
  }
  // The bytes written so far.
  std::string written() const { return readFile(path_); }
  // Ends the screen as the end of the process does, then the bytes written.
  std::string finished() const {
    platform::consoleFinish();
    return written();
  }

 private:
  bool terminal_;
  int columns_;
  int rows_;
  ScratchDir dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace kestrel::test
