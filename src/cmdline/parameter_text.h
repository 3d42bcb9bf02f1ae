// Helpers shared by the readers of the format and key parameters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel {

// The largest number a parameter may hold (a signed 32-bit value).
inline constexpr int64_t kLargestNumber = INT32_MAX;

// The parameter with 'a' to 'z' turned into 'A' to 'Z' and every other
// character left as it is (no locale: bytes above 127 stay unchanged).
inline std::string upperCased(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

// The text of `rest` up to its first '+' (all of it when there is none);
// `rest` keeps what follows the '+'. A '+' at the very end thus ends the
// list without a further piece.
inline std::string_view takePiece(std::string_view& rest) {
  const size_t plus = rest.find('+');
  const std::string_view piece = rest.substr(0, plus);
  rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus + 1);
  return piece;
}

}  // namespace kestrel
