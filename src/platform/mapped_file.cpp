// The map of a file, the same on every system: when a file is mapped at
// all, and the test seam that refuses every map. The map itself and the
// guard that makes a copy from it safe are the file twin's
// (files_internal.h).

#include "platform/files.h"
#include "platform/files_internal.h"

namespace kestrel::platform {

namespace {

bool refuseMaps = false;  // the test seam

}  // namespace

MappedFile::~MappedFile() {
  unmap();
}

bool MappedFile::map(const File& file, uint64_t size) {
  unmap();
  // A size beyond the address space (a 32-bit process) is read instead.
  const auto length = static_cast<size_t>(size);
  if (refuseMaps || !file.isOpen() || !file.seekable_ || size == 0 || length != size) return false;
  if (!mapGuardReady()) return false;
  data_ = mapRegion(file.handle_, length);
  if (data_ == nullptr) return false;
  size_ = size;
  return true;
}

void MappedFile::unmap() {
  if (!data_) return;
  unmapRegion(data_, static_cast<size_t>(size_));
  data_ = nullptr;
  size_ = 0;
}

bool MappedFile::copyOut(uint64_t offset, void* destination, size_t n) const {
  return guardedCopy(destination, data_ + offset, n);
}

size_t MappedFile::copyPieces(const Piece* pieces, size_t count) {
  GuardedPiece guarded[kMostPieces];
  for (size_t k = 0; k < count; ++k) {
    guarded[k] = {pieces[k].map->data_ + pieces[k].offset, pieces[k].destination, pieces[k].n};
  }
  return guardedGather(guarded, count);
}

void refuseMapsForTesting(bool refuse) {
  refuseMaps = refuse;
}

}  // namespace kestrel::platform
