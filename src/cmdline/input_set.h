// The input files named by the first parameter.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace kestrel {

struct InputSet {
  static constexpr int kMaxFiles = 8;

  int count = 0;
  // Entry k (file number k + 1): the name as it is opened, and the open file.
  std::array<std::string, kMaxFiles> names;
  std::array<platform::File, kMaxFiles> files;

  // File number 1 to 8, as stored in the key trailer.
  platform::File& file(int fileNumber) { return files[fileNumber - 1]; }
};

// Splits the parameter at '+', expands wildcard pieces and opens every entry
// for reading. A pattern never matches Kestrel's own files (isOwnFileName);
// a name of one of them in the current directory (namesTemporaryFile) is a
// run-time stop 5. Aborts with 20, 21, 22 or 23.
void buildInputSet(std::string_view parameter, InputSet& inputs);

}  // namespace kestrel
