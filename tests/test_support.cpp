// The test helpers that are the same on every system.

#include "test_support.h"

#include <cstdlib>

#include "test_support_os.h"

namespace kestrel::test {

namespace {

// Every sort of the tests, in this process and in the programs it starts,
// has 512 KiB of key memory: eight key buffers of 65,535 bytes, in which a
// few thousand records already make run files. A test of the default budget
// runs its program without the variable.
const bool keyMemorySet = setEnvironmentVariable(kTestKeyMemoryVariable, kTestKeyMemory);

}  // namespace

uint32_t testSeed() {
  const char* s = std::getenv("KESTREL_TEST_SEED");
  return s && *s ? static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) : 20261220u;
}

}  // namespace kestrel::test
