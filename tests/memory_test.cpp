#include "platform/memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <new>
#include <string>

#include "platform/threads.h"
#include "test_support.h"

namespace kestrel::platform {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// The size a test sets holds for the whole process: every case gives it
// back, however it ends.
class MemoryTest : public ::testing::Test {
 protected:
  void TearDown() override { setLargestBlockForTesting(0); }
};

TEST_F(MemoryTest, TestsCanSetTheLargestBlock) {
  setLargestBlockForTesting(100000);
  EXPECT_EQ(largestAllocatableBlock(8 * 65535), 100000u);
  EXPECT_EQ(largestAllocatableBlock(65535), 65535u);
  setLargestBlockForTesting(0);
  EXPECT_EQ(largestAllocatableBlock(64 * kMiB), 64 * kMiB) << "no limit: the most asked for";
}

// Runs in a death-test child: the address-space limit holds only there.
void measureUnderAddressSpaceLimit() {
  size_t usedKiB = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) usedKiB = std::stoul(line.substr(7));
  }
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = usedKiB * 1024 + 48 * kMiB;
  setrlimit(RLIMIT_AS, &limit);
  // Memory the process freed before may be taken again beyond the 48 MiB.
  size_t largest = largestAllocatableBlock(1024 * kMiB);
  bool usable = allocateBlock(largest) != nullptr;
  std::fprintf(stderr, "%s %s\n", largest > 16 * kMiB && largest < 256 * kMiB ? "sized" : "wrong",
               usable ? "usable" : "unusable");
  _exit(0);
}

TEST_F(MemoryTest, AnAddressSpaceLimitIsMeasured) {
#ifdef KESTREL_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit allows";
#endif
  EXPECT_EXIT(measureUnderAddressSpaceLimit(), ::testing::ExitedWithCode(0), "sized usable");
}

void stopForTest() {
  std::fprintf(stderr, "stopped\n");
  _exit(203);
}

// A C++ allocation that fails ends through the program's stop, not through
// an uncaught exception.
TEST(MemoryDeathTest, AFailedNewEndsThroughTheOutOfMemoryStop) {
#ifdef KESTREL_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer reports a huge allocation itself";
#endif
  EXPECT_EXIT(
      {
        setOutOfMemoryStop(stopForTest);
        volatile size_t huge = size_t{1} << 60;
        char* block = new char[huge];
        std::fprintf(stderr, "allocated %p\n", static_cast<void*>(block));
      },
      ::testing::ExitedWithCode(203), "stopped");
}

// On a thread beside the one that set the stop, a failed allocation is the
// work's own failure (std::bad_alloc), and the stop is left to that thread:
// no other thread ends the process, nor takes the stop's reserve.
TEST(MemoryDeathTest, BesideTheMainThreadAFailedNewThrowsAndOnlyTheMainThreadStops) {
#ifdef KESTREL_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer reports a huge allocation itself";
#endif
  EXPECT_EXIT(
      {
        setOutOfMemoryStop(stopForTest);
        struct Outcome {
          bool threw = false;
        } outcome;
        Thread thread;
        const bool started = thread.start(
            [](void* context) {
              try {
                volatile size_t huge = size_t{1} << 60;
                char* block = new char[huge];
                std::fprintf(stderr, "allocated %p\n", static_cast<void*>(block));
              } catch (const std::bad_alloc&) {
                static_cast<Outcome*>(context)->threw = true;
              }
            },
            &outcome);
        if (started) thread.join();
        std::fprintf(stderr, "%s\n", !started ? "no thread" : outcome.threw ? "threw" : "?");
        volatile size_t huge = size_t{1} << 60;
        char* block = new char[huge];
        std::fprintf(stderr, "allocated %p\n", static_cast<void*>(block));
      },
      ::testing::ExitedWithCode(203), "^threw\nstopped\n$");
}

}  // namespace
}  // namespace kestrel::platform
