#include "sort/sort_state.h"

#include "app/errors.h"

namespace kestrel {

void checkRunFileName(const SortState& sort, const std::string& name) {
  platform::File::Identity identity = platform::identityOf(name);
  // A name that does not exist yet has no identity and collides with nothing.
  if (!identity.exists()) return;
  for (int k = 0; k < sort.inputCount; ++k) {
    if (identity.sameFileAs(sort.inputIdentities[k])) {
      runtimeStop(platform::kAccessDenied,
                  "input file " + name + " would be overwritten by a run file");
    }
  }
  if (identity.sameFileAs(sort.outputIdentity)) {
    runtimeStop(platform::kAccessDenied,
                "output file " + name + " would be overwritten by a run file");
  }
}

}  // namespace kestrel
