// What the Windows console leaves to the end of the process
// (platform-internal).
#pragma once

namespace kestrel::platform {

// Gives standard output and standard error back the console modes they had
// before the console set VT processing on them; the last step before the
// process ends, after consoleFinish.
void restoreConsoleModes();

}  // namespace kestrel::platform
