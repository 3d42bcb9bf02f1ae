#include "input/line_ends.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace kestrel {
namespace {

// The line ends taken for input files holding `contents`, in the plain
// reading or (`quoted`) in the quoted form of COMMA; each file is then read
// again from its start.
std::string lineEndsOf(const std::vector<std::string>& contents, bool quoted = false) {
  test::ScratchDir dir;
  InputSet inputs;
  inputs.count = static_cast<int>(contents.size());
  for (size_t i = 0; i < contents.size(); ++i) {
    const std::string name = dir.file("in" + std::to_string(i + 1));
    test::writeFile(name, contents[i]);
    EXPECT_TRUE(inputs.file(int(i + 1)).openExisting(name, platform::Access::readOnly).ok());
  }
  std::vector<uint8_t> buffer(kWorkBufferSize);
  RecordFormat format;
  format.terminatorFromFile = true;
  if (quoted) {
    format.kind = RecordKind::delimited;
    format.rfcQuotes = true;
  }
  detectLineEnds(inputs, WorkBuffers{buffer.data(), nullptr}, format);
  for (int f = 1; f <= inputs.count; ++f) EXPECT_EQ(inputs.file(f).position(), 0u);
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
      // The plain readings count quotes as bytes: a CR LF in a quoted field
      // still gives CR LF, as it always did.
      {"a CR LF inside quotes", "a,\"x\r\ny\"\nb,c\n", "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lineEndsOf({c.contents}), c.terminator);
  }
}

TEST(LineEnds, TheFirstInputWithAnLfDecides) {
  struct Case {
    const char* name;
    std::vector<std::string> contents;
    bool quoted;
    const char* terminator;
  };
  const Case cases[] = {
      {"an empty first input is passed over", {"", "b\na\n"}, false, "\n"},
      {"so is one without an LF", {"abc", "", "b\na\n"}, false, "\n"},
      {"the first with an LF decides for the rest", {"", "b\r\n", "a\n"}, false, "\r\n"},
      {"none holds one", {"", "x", "\r"}, false, "\r\n"},
      {"quoted: an empty first input", {"", "b\na\n"}, true, "\n"},
      {"quoted: LFs only inside quotes are passed over", {"\"a\nb\n", "c\r\nd\r\n"}, true, "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lineEndsOf(c.contents, c.quoted), c.terminator);
  }
}

// In the quoted form only the bytes outside quoted fields count: the first
// LF there is the first record's end, and a CR before it makes CR LF.
TEST(LineEnds, TheQuotedFormLooksOutsideQuotes) {
  const std::string lfRows = "1,plain\n2,other\n";
  struct Case {
    const char* name;
    std::string contents;
    const char* terminator;
  };
  const Case cases[] = {
      {"a CR LF inside quotes of an LF file", "id,note\n3,\"win\r\nline\"\n" + lfRows, "\n"},
      {"the CR LF in the first record", "3,\"win\r\nline\"\n" + lfRows, "\n"},
      {"past the first 64 KiB", "id,note\n3,\"" + std::string(70000, 'x') + "\r\nline\"\n" + lfRows,
       "\n"},
      {"LF inside quotes, CR LF records", "\"a\nb\",1\r\nc,2\r\n", "\r\n"},
      {"a doubled quote keeps the field open", "\"a\"\"\nb\",1\r\n", "\r\n"},
      {"a quote after the field's start opens nothing", "a\"b\nc,d\r\n", "\n"},
      {"a CR right before the closing quote", "\"a\r\",1\nb,2\n", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lineEndsOf({c.contents}, true), c.terminator);
  }
}

}  // namespace
}  // namespace kestrel
