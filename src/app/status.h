// Console lines and the progress labels of the two status rows.
// A leaf header: every subsystem may include it.
#pragma once

#include <string_view>

namespace kestrel {

// Writes text and a line end (the text is cut to 255 characters).
void writeLine(std::string_view text);
// Writes text at the cursor without a line end.
void writeText(std::string_view text);

// Shows a progress label on the current status row: ends the row below the
// label shown before, moves back to `column` of the status row and writes
// `label` there (with a line end when `endLine`).
void showPhase(std::string_view label, int column = 29, bool endLine = false);

}  // namespace kestrel
