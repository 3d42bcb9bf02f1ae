#include <string>
#include <vector>

#include "app/driver.h"
#include "platform/arguments.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments = kestrel::platform::programArguments(argc, argv);
  std::vector<char*> pointers;
  pointers.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return kestrel::runProgram(static_cast<int>(arguments.size()), pointers.data());
}
