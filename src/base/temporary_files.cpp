#include "base/temporary_files.h"

#include <cctype>
#include <cstdio>
#include <random>

#include "base/abort.h"
#include "platform/directory.h"
#include "platform/directory_lock.h"

namespace kestrel {

namespace {

using platform::NameInfo;

constexpr std::string_view kRunFilePrefix = "$SortKey.";
constexpr std::string_view kStagedMark = ".kestrel-";
// Must match the width in stagedFileName's "%08x": the recogniser takes the last 9 + 8 = 17 bytes
// as the mark and its digits.
constexpr size_t kStagedDigits = 8;

// Tries to make the name free this many times when others keep taking it.
constexpr int kCreateAttempts = 3;
// Fresh names tried before a run gives up, should others keep taking them.
constexpr int kNameAttempts = 100;

bool isRunFileName(std::string_view name) {
  if (!platform::sameBaseName(name.substr(0, kRunFilePrefix.size()), kRunFilePrefix)) return false;
  // The prefix test must come first, since substr throws when its start lies past the end of a
  // shorter name.
  const std::string_view number = name.substr(kRunFilePrefix.size());
  // "$SortKey.12" passes; "$SortKey.", "$SortKey.0" and "$SortKey.012" do not.
  if (number.empty() || number[0] == '0') return false;
  for (char c : number) {
    // The cast keeps bytes of 0x80 and above from reaching isdigit as negative values, which it
    // does not accept.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool isStagedFileName(std::string_view name) {
  const size_t tail = kStagedMark.size() + kStagedDigits;
  // At least one byte must precede the mark, so a bare ".kestrel-1a2b3c4d" is not a staged name.
  if (name.size() <= tail) return false;
  const std::string_view suffix = name.substr(name.size() - tail);
  if (!platform::sameBaseName(suffix.substr(0, kStagedMark.size()), kStagedMark)) return false;
  for (char c : suffix.substr(kStagedMark.size())) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool isTemporaryBaseName(std::string_view name) {
  return platform::sameBaseName(name, platform::kLockFileName) || isRunFileName(name);
}

// The name lies in the current directory with a temporary file's name.
bool isTemporaryPath(const std::string& path) {
  const size_t cut = platform::directoryPartLength(path);
  const std::string directory = cut == 0 ? "." : path.substr(0, cut);
  const std::string_view base = std::string_view(path).substr(cut);
  // Directories are compared by identity, so another spelling of the current one, such as "./",
  // counts too.
  return isTemporaryBaseName(base) &&
         platform::identityOf(directory).sameFileAs(platform::identityOf("."));
}

}  // namespace

// The default text fits only another user's regular file, so the caller must first rule out an
// absent name and the user's own files.
void stopForeignFile(const std::string& name, const NameInfo& info) {
  const char* what = "exists and belongs to another user";
  switch (info.kind) {
    case NameInfo::Kind::symbolicLink:
      what = "exists as a symbolic link";
      break;
    case NameInfo::Kind::directory:
      what = "exists as a directory";
      break;
    case NameInfo::Kind::other:
      what = "exists as a special file";
      break;
    default:
      break;
  }
  runtimeStop(platform::kAccessDenied,
              "temporary file " + name + " " + what + "; it is left alone");
}

namespace {

// Registered before it exists (with no identity, which leads nowhere), so
// that no allocation stands between the file's creation and its
// registration.
template <typename Create>
platform::IoResult createRegistered(platform::File& file, const std::string& path, Create create) {
  platform::registerForRemoval(path, {});
  const platform::IoResult made = create();
  if (made.ok()) {
    platform::registerForRemoval(path, file.identity());
  } else {
    // The name may belong to someone else's file, as when the creation fails because it exists, so
    // no registration may stay behind.
    platform::unregisterForRemoval(path);
  }
  return made;
}

}  // namespace

platform::IoResult createRemovableFile(platform::File& file, const std::string& name) {
  return createRegistered(file, name, [&] { return file.createNew(name); });
}

platform::IoResult createRemovableFile(platform::File& file,
                                       const platform::DirectoryHandle& directory,
                                       const std::string& entry) {
  return createRegistered(file, directory.pathOf(entry),
                          [&] { return file.createNewIn(directory, entry); });
}

platform::IoResult linkRemovableFile(platform::File& file,
                                     const platform::DirectoryHandle& directory,
                                     const std::string& entry) {
  return createRegistered(file, directory.pathOf(entry),
                          [&] { return file.linkInto(directory, entry); });
}

platform::IoResult createWorkFileHere(platform::File& file, const std::string& stem,
                                      const std::string& shownAs) {
  std::random_device random;
  // The directory of a name without a '/' is the current one, unless a link
  // has the name (it would lead elsewhere: another name then).
  platform::DirectoryHandle here;
  platform::IoResult result;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string entry;
    bool followedLink = false;
    result = here.openParentOf(stagedFileName(stem, random()), entry, followedLink);
    if (!result.ok() || !followedLink) break;
    here.close();
    result = platform::IoResult{0, platform::kFileExists, "opening"};
  }
  if (!result.ok()) return result;
  result = file.createUnnamedIn(here, shownAs);
  if (result.error != platform::kNotSupported) return result;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    result = createRemovableFile(file, here, stagedFileName(stem, random()));
    if (result.error != platform::kFileExists) break;
  }
  return result;
}

// Numbers must start at 1 for isRunFileName to recognise the result.
std::string runFileName(uint32_t number) {
  return std::string(kRunFilePrefix) + std::to_string(number);
}

std::string stagedFileName(const std::string& entry, uint32_t random) {
  char digits[kStagedDigits + 1];
  // Zero padding keeps the width fixed: 0x1a2b becomes "00001a2b".
  std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random));
  return entry + std::string(kStagedMark) + digits;
}

bool isOwnFileName(std::string_view name) {
  return isTemporaryBaseName(name) || isStagedFileName(name);
}

bool namesTemporaryFile(const std::string& path) {
  if (isTemporaryPath(path)) return true;
  // Catches a link with an ordinary name that leads to a run file here.
  const std::string resolved = platform::resolvedPath(path);
  return !resolved.empty() && isTemporaryPath(resolved);
}

TemporaryFile createTemporaryFile(platform::File& file, const std::string& name,
                                  std::span<const platform::File::Identity> protectedFiles) {
  TemporaryFile result;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const NameInfo info = platform::inspectName(name);
    if (info.kind != NameInfo::Kind::absent) {
      for (size_t k = 0; k < protectedFiles.size(); ++k) {
        if (info.identity.sameFileAs(protectedFiles[k])) {
          result.outcome = TemporaryFile::Outcome::protectedFile;
          result.protectedIndex = int(k);
          return result;
        }
      }
      if (info.kind != NameInfo::Kind::regularFile || !info.ownedByUser) {
        stopForeignFile(name, info);
      }
      // A leftover of an earlier run of this user: its name is removed, and
      // the file made anew, so nothing is ever written through it. Removed
      // only when a look that follows no link finds it still that file, and
      // its own.
      NameInfo found = info;
      bool leftAlone = false;
      const platform::IoResult removed = platform::removeLeftover(name, found, leftAlone);
      if (leftAlone) {
        if (found.kind != NameInfo::Kind::regularFile || !found.ownedByUser) {
          stopForeignFile(name, found);
        }
        continue;  // another file of the user's took the name meanwhile
      }
      if (!removed.ok() && removed.error != platform::kFileNotFound) {
        result.failure = removed;
        return result;
      }
    }
    result.failure = createRemovableFile(file, name);
    if (result.failure.ok()) {
      result.outcome = TemporaryFile::Outcome::created;
      return result;
    }
    // Someone made the name between the look and the creation: look again.
    if (result.failure.error != platform::kFileExists) return result;
  }
  return result;
}

}  // namespace kestrel
