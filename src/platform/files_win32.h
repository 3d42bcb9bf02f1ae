// What the Windows file twin gives the other Windows twins
// (platform-internal).
#pragma once

#include <windows.h>

#include "platform/files.h"

namespace kestrel::platform {

// The identity of an open handle, by volume and file index, never by name:
// two names of one file (hard links, "C:\x" and "\\?\C:\x", a short 8.3
// name) are one file. `regular` is a disk file that is no directory. (ReFS
// has 128-bit file ids, of which this index holds the low half.) With
// `attributes`, the file's attributes too.
File::Identity identityOfHandle(HANDLE file, DWORD* attributes = nullptr);

}  // namespace kestrel::platform
