// Where a name's directory part ends, and when two names are one entry: the
// rules differ between Linux and Windows, and the wildcard prefix and the
// look for Kestrel's own temporary names rest on them.
#include <gtest/gtest.h>

#include <string_view>

#include "platform/directory.h"

namespace kestrel::platform {
namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

TEST(PathNamesTest, DirectoryPartEndsAtTheSystemsLastSeparator) {
  struct Case {
    std::string_view name;
    size_t onLinux;
    size_t onWindows;
  };
  const Case cases[] = {
      {"names.txt", 0, 0},
      {"data/names.txt", 5, 5},
      {"/var/data/*.txt", 10, 10},
      {"data\\names.txt", 0, 5},
      {"C:names.txt", 0, 2},
      {"C:\\data/in\\*.TXT", 8, 11},
      {"data/", 5, 5},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(directoryPartLength(c.name), kWindows ? c.onWindows : c.onLinux) << c.name;
  }
}

TEST(PathNamesTest, NamesAreOneEntryByTheSystemsRules) {
  EXPECT_TRUE(sameBaseName("$Sorted.Out", "$Sorted.Out"));
  EXPECT_EQ(sameBaseName("$SORTED.OUT", "$Sorted.Out"), kWindows);
  EXPECT_EQ(sameBaseName("$sortkey.1", "$SortKey.1"), kWindows);
  EXPECT_FALSE(sameBaseName("$Sorted.Out", "$Sorted.Ou"));
  // Only A to Z fold: other bytes, UTF-8 ones too, stand for themselves.
  EXPECT_FALSE(sameBaseName("\xCE\xB1.txt", "\xCE\x91.txt"));
  EXPECT_FALSE(sameBaseName("[", "{"));
}

}  // namespace
}  // namespace kestrel::platform
