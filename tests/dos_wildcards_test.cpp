#include "platform/dos_wildcards.h"

#include <gtest/gtest.h>

namespace kestrel::platform {
namespace {

TEST(DosWildcards, NamesAsDosAndWindowsMatchThem) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      // Every name, with or without an extension.
      {"*.*", "data.txt", true},
      {"*.*", "README", true},
      {"*", "a.b.c", true},
      // Without regard to case; other bytes as they are.
      {"*.TXT", "notes.txt", true},
      {"*.txt", "NOTES.TXT", true},
      {"*.txt", "notes.txt.bak", false},
      {"\xc3\xa9*", "\xc3\xa9t\xc3\xa9", true},
      {"\xc3\x89*", "\xc3\xa9t\xc3\xa9", false},
      // '*' takes dots too.
      {"a*", "abc.def", true},
      {"*c.d*", "abc.def", true},
      {"*.d", "a.b.d", true},
      // '?' is one character but a dot, or none at the end or before a dot.
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"abc?", "abc", true},
      {"ab??.txt", "ab.txt", true},
      {"ab?.txt", "abcd.txt", false},
      {"?", "", true},
      {"???", "ab", true},
      {"a?", "a.b", false},
      {"a?b", "a.b", false},
      // A final '.': names without an extension.
      {"*.", "README", true},
      {"*.", "read.me", false},
      {"READ*.", "readme", true},
      // Plain names.
      {"data.txt", "DATA.TXT", true},
      {"data.txt", "data.tx", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dosNameMatches(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
  }
}

}  // namespace
}  // namespace kestrel::platform
