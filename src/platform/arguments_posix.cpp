// The command line as it came: Linux passes bytes, which Kestrel holds as
// they are.

#include "platform/arguments.h"

namespace kestrel::platform {

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace kestrel::platform
