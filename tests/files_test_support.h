// What the tests of the file services share: random bytes, reads and writes
// of strings, and a mapped input beside an output file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "platform/files.h"
#include "test_support.h"

namespace kestrel::test {

inline std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

inline std::string readString(platform::File& file, size_t n) {
  std::string bytes(n, '\0');
  platform::IoResult r = file.read(bytes.data(), n);
  EXPECT_TRUE(r.ok()) << "error " << r.error;
  bytes.resize(r.value);
  return bytes;
}

inline void writeString(platform::File& file, const std::string& bytes) {
  platform::IoResult r = file.write(bytes.data(), bytes.size());
  ASSERT_TRUE(r.ok()) << "error " << r.error;
  ASSERT_EQ(r.value, bytes.size());
}

// An input "in" of three pages and a bit, open for reading, and an output
// file "out": a cut to the first page leaves whole pages past the file's new
// end.
class MappedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir.file("in"), bytes);
    ASSERT_TRUE(in.openExisting(dir.file("in"), platform::Access::readOnly).ok());
    ASSERT_TRUE(out.create(dir.file("out")).ok());
  }
  void TearDown() override { platform::refuseMapsForTesting(false); }

  const std::string bytes = randomBytes(3 * 4096 + 100, 7);
  ScratchDir dir;
  platform::File in;
  platform::File out;
};

}  // namespace kestrel::test
