// Lines and text on the console, for every subsystem.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrel {

// The longest text of one console line; longer texts are cut.
inline constexpr size_t kLongestLine = 255;

// Writes text and a line end (the text is cut to 255 characters).
void writeLine(std::string_view text);
// Writes text at the cursor without a line end.
void writeText(std::string_view text);

}  // namespace kestrel
