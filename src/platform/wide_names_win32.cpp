/*
 * Converts text between UTF-8 and UTF-16 by calling the Windows conversion twice, first to learn
 * the length, then to fill a string of that size.
 */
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

}  // namespace kestrel::platform
