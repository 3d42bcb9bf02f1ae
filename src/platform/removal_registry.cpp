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

// Never destroyed: the end of the process reads it after main's frame.
std::vector<RegisteredFile>& registeredFiles() {
  static auto* files = new std::vector<RegisteredFile>;
  return *files;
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
  std::vector<RegisteredFile>& files = registeredFiles();
  for (auto file = files.rbegin(); file != files.rend(); ++file) {
    removeIfItLeadsTo(file->systemName, file->identity);
  }
  files.clear();
}

}  // namespace kestrel::platform
