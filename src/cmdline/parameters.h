// The command-line parameters (the arguments after the program name).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

struct Parameters {
  std::vector<std::string> values;

  size_t count() const { return values.size(); }
  // Parameter i, from 1; absent when there are fewer.
  std::optional<std::string_view> get(size_t i) const {
    if (i < 1 || i > values.size()) return std::nullopt;
    return values[i - 1];
  }
};

}  // namespace kestrel
