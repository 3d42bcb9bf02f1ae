#include "platform/wide_names_win32.h"

#include <windows.h>

#include <cwchar>

namespace kestrel::platform {

std::wstring wideName(std::string_view name) {
  // The conversion call rejects a length of 0, so empty text is answered here.
  if (name.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, name.data(), int(name.size()), nullptr, 0);
  std::wstring wide(size_t(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.data(), int(name.size()), wide.data(), length);
  return wide;
}

std::string utf8Name(const wchar_t* name) {
  const int size = int(std::wcslen(name));
  if (size == 0) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, name, size, nullptr, 0, nullptr, nullptr);
  std::string narrow(size_t(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, name, size, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

bool sameNameCharacter(char32_t a, char32_t b) {
  // A character outside the Basic Multilingual Plane is a surrogate pair.
  auto utf16 = [](char32_t c, wchar_t* units) {
    if (c < 0x10000) {
      units[0] = wchar_t(c);
      return 1;
    }
    units[0] = wchar_t(0xD800 + ((c - 0x10000) >> 10));
    units[1] = wchar_t(0xDC00 + ((c - 0x10000) & 0x3FF));
    return 2;
  };
  wchar_t first[2];
  wchar_t second[2];
  const int firstLength = utf16(a, first);
  const int secondLength = utf16(b, second);
  // The comparison NTFS and the name functions make, by the system's
  // table, whatever the user's locale.
  return CompareStringOrdinal(first, firstLength, second, secondLength, TRUE) == CSTR_EQUAL;
}

}  // namespace kestrel::platform
