#include "platform/wildcards.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace kestrel::platform {

namespace {

// A name or a pattern as the characters it is matched by.
using Characters = std::u32string;

// The code points of UTF-8 text; false when it is no valid UTF-8 (a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate).
bool decodeUtf8(std::string_view text, Characters& characters) {
  characters.clear();
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 1;
    char32_t c = lead;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      c = lead & 0x07;
    } else if (lead >= 0x80) {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
    if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    characters.push_back(c);
    i += length;
  }
  return true;
}

// The pattern and the name as characters: as UTF-8 when both are UTF-8,
// else both byte for byte. Whether they are UTF-8.
bool decodeBoth(std::string_view pattern, std::string_view name, Characters& patternCharacters,
                Characters& nameCharacters) {
  if (decodeUtf8(pattern, patternCharacters) && decodeUtf8(name, nameCharacters)) return true;
  auto bytes = [](std::string_view text, Characters& characters) {
    characters.clear();
    for (const char c : text) characters.push_back(static_cast<unsigned char>(c));
  };
  bytes(pattern, patternCharacters);
  bytes(name, nameCharacters);
  return false;
}

using CharacterClass = int (*)(int);

struct CharacterSet {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // each from first to last, both in
  std::vector<CharacterClass> classes;                // of ASCII characters only

  bool has(char32_t c) const {
    bool in = std::any_of(ranges.begin(), ranges.end(),
                          [c](const auto& range) { return range.first <= c && c <= range.second; });
    if (!in && c < 0x80) {
      in = std::any_of(classes.begin(), classes.end(),
                       [c](CharacterClass isIn) { return isIn(int(c)) != 0; });
    }
    return in != negated;
  }
};

enum class TokenKind { character, anyOne, anyRun, set };

struct Token {
  TokenKind kind;
  char32_t character = 0;  // kind character
  size_t set = 0;          // kind set: the index in Pattern::sets
};

struct Pattern {
  std::vector<Token> tokens;
  std::vector<CharacterSet> sets;
  bool matchesNothing = false;  // a pattern that fnmatch takes for none
};

void addToken(Pattern& pattern, Token token) {
  // Two '*' in a row are one.
  if (token.kind == TokenKind::anyRun && !pattern.tokens.empty() &&
      pattern.tokens.back().kind == TokenKind::anyRun) {
    return;
  }
  pattern.tokens.push_back(token);
}

CharacterClass classNamed(const Characters& name) {
  static const std::pair<const char*, CharacterClass> kClasses[] = {
      {"alnum", [](int c) { return std::isalnum(c); }},
      {"alpha", [](int c) { return std::isalpha(c); }},
      {"blank", [](int c) { return std::isblank(c); }},
      {"cntrl", [](int c) { return std::iscntrl(c); }},
      {"digit", [](int c) { return std::isdigit(c); }},
      {"graph", [](int c) { return std::isgraph(c); }},
      {"lower", [](int c) { return std::islower(c); }},
      {"print", [](int c) { return std::isprint(c); }},
      {"punct", [](int c) { return std::ispunct(c); }},
      {"space", [](int c) { return std::isspace(c); }},
      {"upper", [](int c) { return std::isupper(c); }},
      {"xdigit", [](int c) { return std::isxdigit(c); }},
  };
  const std::string ascii(name.begin(), name.end());  // lower-case letters only
  for (const auto& [className, isIn] : kClasses) {
    if (ascii == className) return isIn;
  }
  return nullptr;
}

enum class SetEnd { closed, unterminated, invalid };

// The set of "[...]" whose text starts at `at`, after the '['; on `closed`,
// `at` is the index of its ']'.
SetEnd readSet(const Characters& p, size_t& at, CharacterSet& set) {
  size_t k = at;
  if (k < p.size() && (p[k] == '!' || p[k] == '^')) {
    set.negated = true;
    ++k;
  }
  for (bool first = true;; first = false) {
    if (k >= p.size()) return SetEnd::unterminated;
    char32_t c = p[k];
    if (c == ']' && !first) {
      at = k;
      return SetEnd::closed;
    }
    if (c == '[' && k + 1 < p.size() && p[k + 1] == ':') {
      // "[:name:]", a name of the letters a to y; else '[' is a member.
      size_t end = k + 2;
      while (end < p.size() && p[end] >= 'a' && p[end] < 'z') ++end;
      if (end + 1 < p.size() && p[end] == ':' && p[end + 1] == ']') {
        const CharacterClass isIn = classNamed(p.substr(k + 2, end - k - 2));
        if (!isIn) return SetEnd::invalid;
        set.classes.push_back(isIn);
        k = end + 2;
        continue;
      }
    }
    if (c == '[' && k + 3 < p.size() && (p[k + 1] == '.' || p[k + 1] == '=') &&
        p[k + 3] == p[k + 1] && k + 4 < p.size() && p[k + 4] == ']') {
      // "[.c.]" and "[=c=]": the character c (the C locale has no longer
      // collating element, and no other character of its class).
      c = p[k + 2];
      k += 4;
    } else if (c == '\\') {
      if (k + 1 >= p.size()) return SetEnd::invalid;
      c = p[++k];
    }
    ++k;
    char32_t last = c;
    if (k + 1 < p.size() && p[k] == '-' && p[k + 1] != ']') {
      last = p[k + 1];
      k += 2;
      if (last == '\\' && k < p.size()) last = p[k++];
    }
    set.ranges.emplace_back(c, last);
  }
}

Pattern posixPattern(const Characters& p) {
  Pattern pattern;
  for (size_t i = 0; i < p.size(); ++i) {
    const char32_t c = p[i];
    if (c == '*') {
      addToken(pattern, {TokenKind::anyRun});
    } else if (c == '?') {
      addToken(pattern, {TokenKind::anyOne});
    } else if (c == '\\') {
      // A '\' at the end escapes nothing, and the pattern matches no name.
      if (i + 1 == p.size()) {
        pattern.matchesNothing = true;
        return pattern;
      }
      addToken(pattern, {TokenKind::character, p[++i]});
    } else if (c == '[') {
      size_t end = i + 1;
      CharacterSet set;
      const SetEnd read = readSet(p, end, set);
      if (read == SetEnd::invalid) {
        pattern.matchesNothing = true;
        return pattern;
      }
      if (read == SetEnd::closed) {
        pattern.sets.push_back(std::move(set));
        addToken(pattern, {TokenKind::set, 0, pattern.sets.size() - 1});
        i = end;
      } else {
        // A '[' that opens no set is itself.
        addToken(pattern, {TokenKind::character, c});
      }
    } else {
      addToken(pattern, {TokenKind::character, c});
    }
  }
  return pattern;
}

// Whether the tokens match the whole name. reach[j]: the tokens so far
// match the first j characters; `step` marks in `next` where a token other
// than '*' takes a match that reaches j.
template <class Step>
bool matchesWhole(const std::vector<Token>& tokens, const Characters& name, Step step) {
  const size_t n = name.size();
  std::vector<char> reach(n + 1, 0);
  std::vector<char> next(n + 1, 0);
  reach[0] = 1;
  for (const Token& token : tokens) {
    std::fill(next.begin(), next.end(), 0);
    if (token.kind == TokenKind::anyRun) {
      const auto first = std::find(reach.begin(), reach.end(), 1);
      std::fill(next.begin() + (first - reach.begin()), next.end(), 1);
    } else {
      for (size_t j = 0; j <= n; ++j) {
        if (reach[j]) step(token, j, next);
      }
    }
    reach.swap(next);
  }
  return reach[n] != 0;
}

char32_t asciiUpper(char32_t c) {
  return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

}  // namespace

bool posixNameMatches(std::string_view pattern, std::string_view name) {
  Characters p;
  Characters n;
  decodeBoth(pattern, name, p, n);
  const Pattern compiled = posixPattern(p);
  if (compiled.matchesNothing) return false;
  return matchesWhole(
      compiled.tokens, n, [&](const Token& token, size_t j, std::vector<char>& next) {
        if (j == n.size()) return;
        const bool takes = token.kind == TokenKind::anyOne ||
                           (token.kind == TokenKind::character && n[j] == token.character) ||
                           (token.kind == TokenKind::set && compiled.sets[token.set].has(n[j]));
        if (takes) next[j + 1] = 1;
      });
}

bool dosNameMatches(std::string_view pattern, std::string_view name, SameNameCharacter same) {
  if (pattern == "*" || pattern == "*.*") return true;
  if (!pattern.empty() && pattern.back() == '.') {
    if (name.find('.') != std::string_view::npos) return false;
    pattern.remove_suffix(1);
  }
  Characters p;
  Characters n;
  const bool characters = decodeBoth(pattern, name, p, n);
  Pattern compiled;
  for (const char32_t c : p) {
    addToken(compiled, c == '*'   ? Token{TokenKind::anyRun}
                       : c == '?' ? Token{TokenKind::anyOne}
                                  : Token{TokenKind::character, c});
  }
  auto sameCharacter = [&](char32_t a, char32_t b) {
    if (a == b) return true;
    if (a < 0x80 && b < 0x80) return asciiUpper(a) == asciiUpper(b);
    return characters && same(a, b);
  };
  return matchesWhole(compiled.tokens, n,
                      [&](const Token& token, size_t j, std::vector<char>& next) {
                        const bool atEnd = j == n.size();
                        if (token.kind == TokenKind::anyOne) {
                          if (!atEnd && n[j] != '.') next[j + 1] = 1;
                          // None at the end of the name or before a dot.
                          if (atEnd || n[j] == '.') next[j] = 1;
                        } else if (!atEnd && sameCharacter(n[j], token.character)) {
                          next[j + 1] = 1;
                        }
                      });
}

}  // namespace kestrel::platform
