// The test helpers that are the same on every system.

#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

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

RunResult runPythonCheck(const std::string& python, const std::string& script,
                         const std::string& cwd) {
  writeFile(cwd + "/check.py", script);
  return runShell(python + " check.py " + std::to_string(testSeed()) + " '" + KESTREL_BINARY + "'",
                  cwd);
}

std::string shuffledLines(int count, uint32_t seed) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "%020d%018d\r\n", i, i % 977);
    lines.push_back(line);
  }
  std::mt19937 random(seed);
  std::shuffle(lines.begin(), lines.end(), random);
  std::string bytes;
  for (const auto& l : lines) bytes += l;
  return bytes;
}

std::string sortedLines(const std::string& bytes) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < bytes.size(); at += 40) lines.push_back(bytes.substr(at, 40));
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const auto& l : lines) sorted += l;
  return sorted;
}

}  // namespace kestrel::test
