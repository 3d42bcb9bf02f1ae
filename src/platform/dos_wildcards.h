// The wildcard rules of DOS and Windows, as Kestrel applies them itself on
// Windows to a listing of the directory (the system's own matching differs
// between Windows and Wine, and matches 8.3 aliases as well).
#pragma once

#include <string_view>

namespace kestrel::platform {

// Whether file name `name` matches `pattern`: "*" and "*.*" match every
// name; a pattern that ends with '.' matches only names without one (the
// rest of it as below); '*' matches any run of characters, dots included;
// '?' matches one character but a '.', or none at the end of the name or
// before a '.'; letters A to Z match without regard to case, every other byte
// itself.
bool dosNameMatches(std::string_view pattern, std::string_view name);

}  // namespace kestrel::platform
