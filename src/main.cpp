#include "app/driver.h"

#ifdef _WIN32
#include "platform/process.h"

int wmain(int argc, wchar_t** argv) {
  return kestrel::platform::runWithUtf8Arguments(argc, argv, kestrel::runProgram);
}
#else
int main(int argc, char** argv) {
  return kestrel::runProgram(argc, argv);
}
#endif
