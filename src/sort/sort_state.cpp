#include "sort/sort_state.h"

#include "app/errors.h"

namespace kestrel {

namespace {

bool sameFile(const platform::File::Identity& a, const platform::File::Identity& b) {
  return a.device == b.device && a.inode == b.inode;
}

}  // namespace

std::string runFileName(uint32_t number) {
  return "$SortKey." + std::to_string(number);
}

void checkRunFileName(const SortState& sort, const std::string& name) {
  platform::File::Identity identity = platform::identityOf(name);
  // A name that does not exist yet has no identity and collides with nothing.
  if (identity == platform::File::Identity{}) return;
  for (int k = 0; k < sort.inputCount; ++k) {
    if (sameFile(identity, sort.inputIdentities[k])) {
      runtimeStop(platform::kAccessDenied,
                  "input file " + name + " would be overwritten by a run file");
    }
  }
  if (sameFile(identity, sort.outputIdentity)) {
    runtimeStop(platform::kAccessDenied,
                "output file " + name + " would be overwritten by a run file");
  }
}

}  // namespace kestrel
