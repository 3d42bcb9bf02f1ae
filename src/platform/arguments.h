// The program's command line.
#pragma once

#include <string>
#include <vector>

namespace kestrel::platform {

// The program's arguments as UTF-8, the program's name first. On Linux they
// are `argv` as it came. Windows hands a program its command line as UTF-16
// and `argv` in the ANSI code page, which loses every character outside it
// (a Greek or Japanese file name): there they come from the UTF-16 command
// line, split by the rules of the C runtime.
std::vector<std::string> programArguments(int argc, char** argv);

}  // namespace kestrel::platform
