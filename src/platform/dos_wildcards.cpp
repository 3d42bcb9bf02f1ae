#include "platform/dos_wildcards.h"

#include <vector>

namespace kestrel::platform {

namespace {

char folded(char c) {
  return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

}  // namespace

bool dosNameMatches(std::string_view pattern, std::string_view name) {
  if (pattern == "*" || pattern == "*.*") return true;
  if (!pattern.empty() && pattern.back() == '.') {
    if (name.find('.') != std::string_view::npos) return false;
    pattern.remove_suffix(1);
  }
  // matches[j]: the pattern read so far matches the first j bytes of the
  // name.
  const size_t n = name.size();
  std::vector<bool> matches(n + 1, false);
  matches[0] = true;
  for (const char p : pattern) {
    std::vector<bool> next(n + 1, false);
    for (size_t j = 0; j <= n; ++j) {
      if (!matches[j]) continue;
      if (p == '*') {
        for (size_t k = j; k <= n; ++k) next[k] = true;
        break;
      }
      if (p == '?') {
        if (j < n && name[j] != '.') next[j + 1] = true;
        // None at the end of the name or before a dot.
        if (j == n || name[j] == '.') next[j] = true;
      } else if (j < n && folded(name[j]) == folded(p)) {
        next[j + 1] = true;
      }
    }
    matches.swap(next);
  }
  return matches[n];
}

}  // namespace kestrel::platform
