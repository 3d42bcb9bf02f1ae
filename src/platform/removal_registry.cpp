// The files that every end of the process removes (registerForRemoval), the
// same on every system; a twin only removes one name (files_internal.h).

#include <vector>

#include "platform/files.h"
#include "platform/files_internal.h"

namespace kestrel::platform {

namespace {

// In the order of their registration, each with its name in the system's
// own form, so that the removal allocates nothing.
struct RegisteredFile {
  std::string name;
  SystemName systemName;
  File::Identity identity;
};

// Made at the first registration, so that a removal before it allocates
// nothing (the end of a run out of memory at its start); never destroyed:
// the end of the process reads it after main's frame. The main thread's
// alone, as registrations and the end of the process are.
std::vector<RegisteredFile>* registered = nullptr;

std::vector<RegisteredFile>& registeredFiles() {
  if (registered == nullptr) registered = new std::vector<RegisteredFile>;
  return *registered;
}

}  // namespace

void registerForRemoval(const std::string& name, const File::Identity& identity) {
  unregisterForRemoval(name);
  registeredFiles().push_back({name, systemName(name), identity});
}

void unregisterForRemoval(const std::string& name) {
  std::erase_if(registeredFiles(),
                [&name](const RegisteredFile& file) { return file.name == name; });
}

void removeRegisteredFiles() {
  // Last registered, first removed: the directory's lock file, registered
  // before any temporary file, goes only once they are gone, so no later run
  // meets them. A name that now leads to another file (someone replaced
  // ours) is left alone: only what this process made is removed.
  if (registered == nullptr) return;
  std::vector<RegisteredFile>& files = *registered;
  for (auto file = files.rbegin(); file != files.rend(); ++file) {
    removeIfItLeadsTo(file->systemName, file->identity);
  }
  files.clear();
}

}  // namespace kestrel::platform
