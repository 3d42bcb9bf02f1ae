#include "app/driver.h"

#ifdef _WIN32
#include <string>
#include <vector>

#include "platform/wide_names_win32.h"

// Windows hands the command line over as UTF-16; Kestrel holds every name as
// UTF-8, and the platform layer turns it back into UTF-16 for each file call.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(argc);
  for (int i = 0; i < argc; ++i) arguments.push_back(kestrel::platform::utf8Name(argv[i]));
  std::vector<char*> pointers;
  pointers.reserve(argc + 1);
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return kestrel::runProgram(argc, pointers.data());
}
#else
int main(int argc, char** argv) {
  return kestrel::runProgram(argc, argv);
}
#endif
