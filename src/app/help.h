// The usage page.
#pragma once

#include "cmdline/parameters.h"

namespace kestrel {

// True when the parameters ask for help: a single ?, H or /H (either case),
// or "/?" anywhere in any parameter.
bool isHelpRequest(const Parameters& parameters);

// Shows the usage page when the parameters ask for it (the process then ends
// with exit code 0); returns otherwise.
void checkHelpRequest(const Parameters& parameters);

// Clears the screen, writes the usage page and ends with exit code 0.
[[noreturn]] void showHelp();

}  // namespace kestrel
