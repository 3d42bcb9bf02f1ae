// Mapping of POSIX errno values to Kestrel's error numbers (platform-internal).
#pragma once

namespace kestrel::platform {

enum class Operation { read, write, other };

int errorNumberFor(int posixError, Operation operation);

}  // namespace kestrel::platform
