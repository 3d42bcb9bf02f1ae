// Mapping of Windows error codes (GetLastError) to Kestrel's error numbers
// (platform-internal).
#pragma once

#include <cstdint>

namespace kestrel::platform {

enum class Operation { read, write, other };

int errorNumberFor(uint32_t windowsError, Operation operation);

}  // namespace kestrel::platform
