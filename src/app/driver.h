// The program: defaults, the order of the phases, and the sort run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// The command-line parameters (the arguments after the program name).
struct Parameters {
  std::vector<std::string> values;

  size_t count() const { return values.size(); }
  // Parameter i, from 1; absent when there are fewer.
  std::optional<std::string_view> get(size_t i) const {
    if (i < 1 || i > values.size()) return std::nullopt;
    return values[i - 1];
  }
};

// Runs the program; never returns (every end goes through exitProcess).
[[noreturn]] int runProgram(int argc, char** argv);

}  // namespace kestrel
