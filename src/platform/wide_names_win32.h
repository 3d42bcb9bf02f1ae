// File names between Kestrel (UTF-8) and the wide-character API of Windows
// (UTF-16); platform-internal.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::platform {

// The UTF-16 form of UTF-8 text (a name, a console row); bytes that are no
// UTF-8 become U+FFFD, which names no file Kestrel could then touch by
// mistake.
std::wstring wideName(std::string_view name);
// The UTF-8 form of a UTF-16 name.
std::string utf8Name(const wchar_t* name);
// Whether the system's comparison of file names, which ignores case by its
// own upper-case table, takes two characters as one.
bool sameNameCharacter(char32_t a, char32_t b);

}  // namespace kestrel::platform
