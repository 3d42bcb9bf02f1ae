// What the system twins of the test helpers (test_support_posix.cpp,
// test_support_win32.cpp) give the portable part, test_support.cpp.
#pragma once

namespace kestrel::test {

// Sets an environment variable of this process, which the programs it
// starts inherit.
bool setEnvironmentVariable(const char* name, const char* value);

}  // namespace kestrel::test
