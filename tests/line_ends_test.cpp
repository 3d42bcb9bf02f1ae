/*
 * Checks how the default format picks its line end from the start of the first input file. Each
 * case writes its contents to a scratch file, runs the detection and compares the terminator
 * stored in the format. A CR LF within the first 65535 bytes wins over bare LFs, and CR LF is also
 * the answer when no LF is found there.
 */
#include "input/line_ends.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace kestrel {
namespace {

// The line ends the default format takes for input file 1 holding `contents`;
// the file is then read again from its start.
std::string lineEndsOf(const std::string& contents) {
  test::ScratchDir dir;
  test::writeFile(dir.file("in"), contents);
  InputSet inputs;
  inputs.count = 1;
  EXPECT_TRUE(inputs.file(1).openExisting(dir.file("in"), platform::Access::readOnly).ok());
  std::vector<uint8_t> buffer(kWorkBufferSize);
  RecordFormat format;
  format.terminatorFromFile = true;
  detectLineEnds(inputs, WorkBuffers{buffer.data(), nullptr}, format);
  // Detection reads from the file, so it must rewind or the first records would be lost to the
  // sort.
  EXPECT_EQ(inputs.file(1).position(), 0u);
  return std::string(format.terminator.begin(),
                     format.terminator.begin() + format.terminatorLength);
}

TEST(LineEnds, LfLinesOnlyWhereNoCrLfIsInTheFirst65535Bytes) {
  const std::string window(65535, 'x');
  struct Case {
    const char* name;
    std::string contents;
    const char* terminator;
  };
  // The last two cases differ by one byte: 65533 + 2 ends exactly at byte 65535, while 2 + 65532
  // puts the CR at 65535 and its LF outside, leaving only the early bare LF to count.
  const Case cases[] = {
      {"CR LF lines", "b\r\na\r\n", "\r\n"},
      {"LF lines", "b\na\n", "\n"},
      {"LF lines, the last without one", "b\na", "\n"},
      {"one CR LF after bare LFs", "c\nb\na\r\n", "\r\n"},
      {"bare CRs", "b\ra\r", "\r\n"},
      {"CR then LF apart", "b\rx\na", "\n"},
      {"no line end", "abc", "\r\n"},
      {"empty", "", "\r\n"},
      {"the first LF beyond the window", window + "\n", "\r\n"},
      {"a CR LF beyond the window", "a\n" + window + "\r\n", "\n"},
      {"a CR LF ending the window", std::string(65533, 'x') + "\r\n", "\r\n"},
      {"a CR LF across its end", "a\n" + std::string(65532, 'x') + "\r\n", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lineEndsOf(c.contents), c.terminator);
  }
}

}  // namespace
}  // namespace kestrel
