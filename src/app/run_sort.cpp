#include "app/driver.h"

namespace kestrel {

// The parameter phases and the sort come with the subsystems that own them.
void runPhases(RunState&) {}

}  // namespace kestrel
