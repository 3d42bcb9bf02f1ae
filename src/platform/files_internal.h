// What the buffered File of files.cpp asks of each system's file twin
// (files_posix.cpp, files_win32.cpp); platform-internal.
//
// The buffering, the sticky error, the list of open files and the fault seam
// are the same on every system and live in files.cpp, the map in
// mapped_file.cpp, the removal registry in removal_registry.cpp; a twin opens files and
// supplies these few calls, each of which is one or more system calls. A
// handle is File's: a file descriptor, or a Windows HANDLE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/errors_internal.h"
#include "platform/files.h"

namespace kestrel::platform {

// Reads until n bytes or the end of the file: at `offset` when `seekable`, in
// order otherwise (a pipe, a device). Value = the bytes read.
IoResult readFully(intptr_t handle, bool seekable, uint64_t offset, uint8_t* destination, size_t n);
// Writes all n bytes, at `offset` when `seekable`, in order otherwise; a write
// that stores nothing counts as a full disk (kDiskFull).
IoResult writeFully(intptr_t handle, bool seekable, uint64_t offset, const uint8_t* source,
                    size_t n);
// The size of the file as the system has it.
IoResult sizeOfHandle(intptr_t handle, bool seekable);
// The file's size, modification time and change time as the system has them.
IoResult stampOfHandle(intptr_t handle, FileStamp& stamp);
// Makes what the system holds of the file durable.
IoResult syncHandle(intptr_t handle, bool seekable);
// Starts the writing of n bytes at `offset` to the disk, without waiting for
// it: only a hint, never a failure (syncHandle reports what fails).
void startWritebackOf(intptr_t handle, uint64_t offset, uint64_t n);
// Releases the handle; the failure of the close, if any, after it is released.
IoResult closeHandle(intptr_t handle);

// --- Maps (mapped_file.cpp) ---------------------------------------------------

// Makes a copy from a map safe from here on (the handler of the fault that
// bytes gone from a map raise); false where no copy can be made safe, and no
// file is then mapped.
bool mapGuardReady();
// The first `length` bytes of the regular file `handle`, mapped read-only;
// nullptr where the system maps no such file.
const uint8_t* mapRegion(intptr_t handle, size_t length);
void unmapRegion(const uint8_t* data, size_t length);
// Copies n bytes from a map; false when the source could not be read (bytes
// of a file cut since it was mapped), and never a fault that ends the process.
[[nodiscard]] bool guardedCopy(void* destination, const uint8_t* source, size_t n);
// The copies of MappedFile::copyPieces, with the same guard.
struct GuardedPiece {
  const uint8_t* source = nullptr;
  void* destination = nullptr;
  size_t n = 0;
};
// Returns `count`, or the index of the piece that could not be read.
[[nodiscard]] size_t guardedGather(const GuardedPiece* pieces, size_t count);

// --- The removal registry (removal_registry.cpp) -------------------------------

// A name in the form the system's calls take it: UTF-8 on Linux, UTF-16 on
// Windows.
#ifdef _WIN32
using SystemName = std::wstring;
#else
using SystemName = std::string;
#endif
SystemName systemName(const std::string& name);
// Removes the name when it still leads to the file `identity` (a link's own
// identity, not its target's), and leaves it alone otherwise; allocates
// nothing.
void removeIfItLeadsTo(const SystemName& name, const File::Identity& identity);

}  // namespace kestrel::platform
