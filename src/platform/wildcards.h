// The wildcard rules Kestrel matches the names of a directory by, character
// by character: POSIX's on Linux, DOS's on Windows, where Kestrel applies
// them itself to a listing of the directory (the system's own matching
// differs between Windows and Wine, and matches 8.3 aliases as well).
#pragma once

#include <string_view>

namespace kestrel::platform {

// Whether two characters (Unicode code points) of file names are one to the
// system's comparison of names; on Windows, without regard to case.
using SameNameCharacter = bool (*)(char32_t a, char32_t b);

// Whether file name `name` matches `pattern` by the rules of fnmatch(3)
// without flags: '*' matches any run of characters, '?' one character,
// "[...]" one character of a set ("[!...]" or "[^...]": one not in it;
// ranges "a-z" by code point; the classes "[:alpha:]" and the others of the
// C locale, ASCII only), '\' takes the next character as it is; a character
// is one UTF-8 sequence, or, when the name or the pattern is not valid
// UTF-8, one byte. Characters compare exactly.
bool posixNameMatches(std::string_view pattern, std::string_view name);

// Whether file name `name` matches `pattern` by the rules of DOS and
// Windows: "*" and "*.*" match every name; a pattern that ends with '.'
// matches only names without one (the rest of it as below); '*' matches any
// run of characters, dots included; '?' matches one character but a '.', or
// none at the end of the name or before a '.'. Characters are those of
// UTF-8 (one '?' takes a character outside the Basic Multilingual Plane,
// which is two UTF-16 units, whole); A to Z match a to z, and other letters
// match as `same` says. Text that is not valid UTF-8 is matched byte for
// byte.
bool dosNameMatches(std::string_view pattern, std::string_view name, SameNameCharacter same);

}  // namespace kestrel::platform
