#include "platform/wildcards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/wide_names_win32.h"
#else
#include <fnmatch.h>
#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <cwchar>
#endif

namespace kestrel::platform {
namespace {

struct Case {
  std::string pattern;
  std::string name;
  bool matches;
};

// Names in UTF-8: ελληνικά.txt and Ελληνικά.txt, Кириллица.txt, 日本語.txt.
const std::string kGreekTail = "\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac.txt";
const std::string kGreek = "\xce\xb5" + kGreekTail;
const std::string kGreekCapital = "\xce\x95" + kGreekTail;
const std::string kCyrillic =
    "\xd0\x9a\xd0\xb8\xd1\x80\xd0\xb8\xd0\xbb\xd0\xbb\xd0\xb8\xd1\x86\xd0\xb0.txt";
const std::string kJapanese = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt";

#ifdef _WIN32
// The system's own comparison of names.
const SameNameCharacter kSameLetter = sameNameCharacter;
std::string whyNoLetterCase() {
  return "";
}
#else
// Linux compares names exactly; the DOS rules are tried here with the case
// mapping of Unicode (glibc's C.UTF-8), which the system's table of Windows
// follows for the letters of these tests.
locale_t utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  return locale;
}
bool sameByUnicode(char32_t a, char32_t b) {
  return towupper_l(wint_t(a), utf8Locale()) == towupper_l(wint_t(b), utf8Locale());
}
const SameNameCharacter kSameLetter = sameByUnicode;
std::string whyNoLetterCase() {
  return utf8Locale() ? "" : "the locale C.UTF-8 is missing";
}
#endif

TEST(DosWildcards, NamesAsDosAndWindowsMatchThem) {
  const Case cases[] = {
      // Every name, with or without an extension.
      {"*.*", "data.txt", true},
      {"*.*", "README", true},
      {"*", "a.b.c", true},
      // Without regard to case.
      {"*.TXT", "notes.txt", true},
      {"*.txt", "NOTES.TXT", true},
      {"*.txt", "notes.txt.bak", false},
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
      // Text that is no UTF-8 is bytes, each its own.
      {"?.txt", "\xff.txt", true},
      {"??.txt", "\xff.txt", true},
      {"\xff*", "\xff.txt", true},
      {"\xfe*", "\xff.txt", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dosNameMatches(c.pattern, c.name, kSameLetter), c.matches)
        << c.pattern << " ~ " << c.name;
  }
}

// '?' takes one character of any script, a surrogate pair of UTF-16
// included; letters of every script match without regard to case, as the
// system compares names; scripts without case match themselves.
TEST(DosWildcards, CharactersOfEveryScript) {
  if (const std::string why = whyNoLetterCase(); !why.empty()) GTEST_SKIP() << why;
  const Case cases[] = {
      // ελληνικά.txt, Ελληνικά.TXT
      {"?" + kGreekTail, kGreek, true},
      {"??\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac.txt", kGreek, true},
      {"??\xce\xbb\xce\xbb*", kGreek, false},
      {"\xce\xb5\xce\xbb\xce\xbb*.TXT",  // ελλ*.TXT
       kGreekCapital, true},
      {"\xce\x95\xce\x9b\xce\x9b*",  // ΕΛΛ*
       kGreek, true},
      {"\xce\xb1*", kGreek, false},
      // NAÏVE* ~ naïve.txt; É* ~ été
      {"NA\xc3\x8fVE*", "na\xc3\xafve.txt", true},
      {"\xc3\x89*", "\xc3\xa9t\xc3\xa9", true},
      {"\xc3\xa9?\xc3\x89", "\xc3\xa9t\xc3\xa9", true},
      {"e*", "\xc3\xa9t\xc3\xa9", false},
      // Кириллица.txt
      {"\xd0\xba\xd0\xb8\xd1\x80*.TXT", kCyrillic, true},
      {"?\xd0\x98\xd0\xa0?\xd0\x9b\xd0\x9b\xd0\x98\xd0\xa6\xd0\x90.*", kCyrillic, true},
      {"\xd0\xb0*", "\xd0\x9a\xd0\xb8\xd1\x80.txt", false},
      // 日本語.txt: one '?' for each character; no case.
      {"\xe6\x97\xa5?\xe8\xaa\x9e*", kJapanese, true},
      {"???.TXT", kJapanese, true},
      {"??.txt", kJapanese, false},
      {"*\xe6\x9c\xac*", kJapanese, true},
      // U+20BB7, outside the Basic Multilingual Plane: one character.
      {"?.txt", "\xf0\xa0\xae\xb7.txt", true},
      {"\xf0\xa0\xae\xb7?", "\xf0\xa0\xae\xb7\xe9\x87\x8e", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dosNameMatches(c.pattern, c.name, kSameLetter), c.matches)
        << c.pattern << " ~ " << c.name;
  }
}

TEST(PosixWildcards, CharactersAreUtf8SequencesAndCaseCounts) {
  const Case cases[] = {
      {"*.txt", "a.txt", true},
      {"*.TXT", "a.txt", false},
      {"*.*", "README", false},
      {"?.txt", "a.txt", true},
      {"?txt", ".txt", true},
      {"?", "", false},
      {"a[bc]d", "acd", true},
      {"a[!bc]d", "acd", false},
      {"a[^bc]d", "aed", true},
      {"[a-c]*", "bob", true},
      {"[]x]", "]", true},
      {"[a-]", "-", true},
      {"[[:digit:]]?", "7z", true},
      {"[[:alpha:]]", "_", false},
      {"[[:nosuch:]]", "a", false},
      {"[ab", "[ab", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\", "a\\", false},
      // One '?' is one character: ελληνικά.txt, 日本語.txt, U+20BB7.
      {"?" + kGreekTail, kGreek, true},
      {"??" + kGreekTail, kGreek, false},
      {"\xe6\x97\xa5?\xe8\xaa\x9e*", kJapanese, true},
      {"???.txt", kJapanese, true},
      {"?.txt", "\xf0\xa0\xae\xb7.txt", true},
      // A set and its ranges are of characters too: [α-ω] ~ λ.
      {"[\xce\xb1-\xcf\x89]*", "\xce\xbb.txt", true},
      {"[\xce\xb1-\xcf\x89]*", "\xce\x9b.txt", false},
      {"[!\xce\xbb]*", "\xce\xbb.txt", false},
      // Case counts in every script: ελλ* ~ Ελληνικά.txt, Кир* ~ кир.txt.
      {"\xce\xb5\xce\xbb\xce\xbb*", kGreekCapital, false},
      {"\xd0\x9a\xd0\xb8\xd1\x80*", "\xd0\xba\xd0\xb8\xd1\x80.txt", false},
      // A name that is no UTF-8 is matched byte for byte, as is every name
      // against a pattern that is no UTF-8.
      {"?.txt", "\xff.txt", true},
      {"??.txt", "\xce\xbb\xff.txt", false},
      {"???.txt", "\xce\xbb\xff.txt", true},
      {"?\xff", "\xce\xbb\xff", false},
      {"??\xff", "\xce\xbb\xff", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(posixNameMatches(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
  }
}

#ifndef _WIN32
// glibc's fnmatch as the oracle: in the C locale for bytes, in C.UTF-8 for
// names and patterns that are both UTF-8 (its classes there take letters of
// every script; Kestrel's take ASCII only, as it reads no locale, so the
// patterns below have no class but of ASCII names).
TEST(PosixWildcards, AsFnmatchDoesInTheCAndUtf8Locales) {
  const locale_t utf8 = newlocale(LC_CTYPE_MASK | LC_COLLATE_MASK, "C.UTF-8", locale_t(nullptr));
  if (!utf8) GTEST_SKIP() << "the locale C.UTF-8 is missing";
  const std::vector<std::string> patterns = {
      "*",
      "?",
      "*.txt",
      "?.txt",
      "??.txt",
      "a*b*c",
      "*a?",
      "[abc]*",
      "[!abc]*",
      "[^a-c]?*",
      "[]]*",
      "[!]]*",
      "[a-]*",
      "[-a]*",
      "[z-a]*",
      "[ab",
      "a[",
      "\\a*",
      "\\[a]",
      "a\\",
      "[\\]]*",
      "[a\\-c]*",
      "*[[:digit:]]*",
      "[[:upper:]]*",
      "[[:alpha:][:digit:]]?",
      "[[:bad:]]",
      "[[:alpha]",
      "[[.a.]]",
      "[[=b=]c]*",
      "[[.-.]]*",
      "*\\*",
      "?\xce\xbb*",
      "[\xce\xb1-\xcf\x89]*",
      "[!\xce\xbb]*",
      "*\xe6\x9c\xac*",
      "???.txt",
      "\xff*",
      "?\xff*",
      "[\xff]*",
      "**?*",
  };
  const std::vector<std::string> names = {
      "",
      "a",
      "abc",
      "a.txt",
      "ab.txt",
      "Zoo",
      "]x",
      "-a",
      "[ab",
      "a[",
      "a\\",
      "*",
      "x1y",
      "a-c",
      "\xce\xbb\xce\xbb.txt",
      "\xce\xb5\xce\xbb\xce\xbb.txt",
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt",
      "\xf0\xa0\xae\xb7.txt",
      "\xff.txt",
      "\xce\xbb\xff",
      "\xc3",
      "\xe6\x97\xa5\xe6\x9c",
  };
  const locale_t bytes = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  ASSERT_TRUE(bytes);
  auto isUtf8 = [&](const std::string& text) {
    uselocale(utf8);
    std::mbstate_t state{};
    const char* from = text.c_str();
    const size_t length = mbsrtowcs(nullptr, &from, 0, &state);
    uselocale(LC_GLOBAL_LOCALE);
    return length != size_t(-1);
  };
  for (const std::string& pattern : patterns) {
    for (const std::string& name : names) {
      uselocale(isUtf8(pattern) && isUtf8(name) ? utf8 : bytes);
      const bool matches = fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
      uselocale(LC_GLOBAL_LOCALE);
      EXPECT_EQ(posixNameMatches(pattern, name), matches) << pattern << " ~ " << name;
    }
  }
  freelocale(bytes);
  freelocale(utf8);
}
#endif

}  // namespace
}  // namespace kestrel::platform
