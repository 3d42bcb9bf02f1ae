// The command line from its UTF-16 form (GetCommandLineW), split as the C
// runtime splits it (CommandLineToArgvW), each argument turned into UTF-8.

#include "platform/arguments.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/wide_names_win32.h"

namespace kestrel::platform {

std::vector<std::string> programArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // Without the wide form (no memory for it), the ANSI one is all there is.
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  arguments.reserve(count);
  for (int i = 0; i < count; ++i) arguments.push_back(utf8Name(wide[i]));
  LocalFree(wide);
  return arguments;
}

}  // namespace kestrel::platform
