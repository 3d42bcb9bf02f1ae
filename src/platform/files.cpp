// The buffering of File, the same on every system: the read window, the
// write-behind buffer, the sticky error and the list of open files. The
// system calls are the file twin's (files_internal.h).

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/errors_internal.h"
#include "platform/file_faults.h"
#include "platform/files.h"
#include "platform/files_internal.h"

namespace kestrel::platform {

namespace {

// One buffer per open file. 64 KiB turns the small reads and writes of the
// sort (128-byte scans, one write per key entry) into memory copies.
constexpr size_t kBufferSize = 65536;
// Reads outside the window. A read that continues the one before it, or the
// second in a row to start at most this far past the end of the one before
// (the key reads of pass 1 over fixed-length records, which skip the rest of
// each record), is part of a forward scan and fills the whole window. Any
// other read (the record fetches of the final merge) reads exactly the bytes
// asked for: a 100-byte fetch costs 0.9 us that way against 1.4 us for a 4 KiB
// fill and 8 us for a 64 KiB one, and a window would rarely serve a second
// fetch.
constexpr uint64_t kScanGap = 4096;

File* openFiles = nullptr;

}  // namespace

File::File() = default;

// Every file whose data matter is closed through close(), which reports a
// failure; one left to its destructor has no one to report to.
File::~File() {
  if (isOpen()) static_cast<void>(closeFile());
}

bool File::adopt(intptr_t handle, bool seekable, const std::string& name) {
  buffer_ = static_cast<uint8_t*>(std::malloc(kBufferSize));
  if (!buffer_) return false;
  handle_ = handle;
  seekable_ = seekable;
  name_ = name;
  position_ = windowStart_ = writeStart_ = lastReadEnd_ = 0;
  scanning_ = false;
  windowLength_ = writeLength_ = 0;
  stickyError_ = IoResult{};
  registerOpen();
  return true;
}

void File::registerOpen() {
  nextOpen_ = openFiles;
  previousOpen_ = nullptr;
  if (openFiles) openFiles->previousOpen_ = this;
  openFiles = this;
}

void File::unregister() {
  if (previousOpen_)
    previousOpen_->nextOpen_ = nextOpen_;
  else if (openFiles == this)
    openFiles = nextOpen_;
  if (nextOpen_) nextOpen_->previousOpen_ = previousOpen_;
  nextOpen_ = previousOpen_ = nullptr;
}

IoResult File::flushWrites() {
  if (writeLength_ == 0) return success();
  IoResult r = writeFully(handle_, seekable_, writeStart_, buffer_, writeLength_);
  writeLength_ = 0;
  if (!r.ok()) stickyError_ = r;
  return r;
}

IoResult File::openStandardInput(const std::string& shownAs) {
  return openStandardStream(0, shownAs);
}

IoResult File::openStandardOutput(const std::string& shownAs) {
  return openStandardStream(1, shownAs);
}

IoResult File::read(void* destination, size_t n) {
  if (int e = fileFault(FileOperation::read)) return failure(e, Operation::reading);
  if (!stickyError_.ok()) return stickyError_;
  if (writeLength_ > 0) {
    IoResult r = flushWrites();
    if (!r.ok()) return r;
  }
  auto* out = static_cast<uint8_t*>(destination);
  const bool nearby = position_ >= lastReadEnd_ && position_ - lastReadEnd_ <= kScanGap;
  const bool fillWindow = position_ == lastReadEnd_ || (nearby && scanning_);
  scanning_ = nearby;
  size_t done = 0;
  while (done < n) {
    if (position_ >= windowStart_ && position_ < windowStart_ + windowLength_) {
      size_t offset = static_cast<size_t>(position_ - windowStart_);
      size_t take = std::min(n - done, windowLength_ - offset);
      std::memcpy(out + done, buffer_ + offset, take);
      done += take;
      position_ += take;
      continue;
    }
    size_t remaining = n - done;
    if (remaining >= kBufferSize / 2 || !fillWindow) {
      IoResult got = readFully(handle_, seekable_, position_, out + done, remaining);
      if (!got.ok()) return got;
      done += static_cast<size_t>(got.value);
      position_ += got.value;
      break;
    }
    IoResult got = readFully(handle_, seekable_, position_, buffer_, kBufferSize);
    if (!got.ok()) return got;
    windowStart_ = position_;
    windowLength_ = static_cast<size_t>(got.value);
    if (got.value == 0) break;
  }
  lastReadEnd_ = position_;
  return success(done);
}

IoResult File::write(const void* source, size_t n) {
  if (int e = fileFault(FileOperation::write)) {
    if (e != kShortWrite) return failure(e, Operation::writing);
    // A disk that fills up stores the first part of the bytes.
    IoResult stored = writeBuffered(source, n / 2);
    return failure(stored.ok() ? kDiskFull : stored.error, Operation::writing, stored.value);
  }
  return writeBuffered(source, n);
}

IoResult File::writeUnbuffered(const void* source, size_t n) {
  if (!stickyError_.ok()) return stickyError_;
  windowLength_ = 0;  // the read window may no longer match the file
  const auto* bytes = static_cast<const uint8_t*>(source);
  size_t storing = n;
  int fault = fileFault(FileOperation::write);
  if (fault != 0 && fault != kShortWrite) return failure(fault, Operation::writing);
  // A disk that fills up stores the first part of the bytes.
  if (fault == kShortWrite) storing = n / 2;
  IoResult r = flushWrites();
  if (r.ok()) r = writeFully(handle_, seekable_, position_, bytes, storing);
  if (r.ok()) position_ += storing;
  if (r.ok() && fault == kShortWrite) r = failure(kDiskFull, Operation::writing, storing);
  if (!r.ok()) stickyError_ = r;
  return r;
}

IoResult File::writeFromMap(const MappedFile& map, uint64_t offset, size_t n, const void* tail,
                            size_t tailLength) {
  if (int e = fileFault(FileOperation::write)) {
    if (e != kShortWrite) return failure(e, Operation::writing);
    // A disk that fills up stores the first part of the bytes.
    IoResult stored = writeMapped(map, offset, std::min(n, (n + tailLength) / 2));
    return failure(stored.ok() ? kDiskFull : stored.error, Operation::writing, stored.value);
  }
  IoResult r = writeMapped(map, offset, n);
  if (!r.ok() || tailLength == 0) return r;
  r = writeBuffered(tail, tailLength);
  return r.ok() ? success(n + tailLength) : IoResult{n + r.value, r.error, r.operation};
}

IoResult File::writeMapped(const MappedFile& map, uint64_t offset, size_t n) {
  if (!stickyError_.ok()) return stickyError_;
  windowLength_ = 0;  // the read window may no longer match the file
  if (writeLength_ > 0 && position_ != writeStart_ + writeLength_) {
    IoResult r = flushWrites();
    if (!r.ok()) return r;
  }
  // Through the buffer also for n of a buffer or more: a write straight from
  // the map would meet a cut file, or bytes that cannot be read, as a failed
  // write of this file.
  size_t done = 0;
  while (done < n) {
    if (writeLength_ == kBufferSize) {
      IoResult r = flushWrites();
      if (!r.ok()) return r;
    }
    if (writeLength_ == 0) writeStart_ = position_;
    const size_t take = std::min(n - done, kBufferSize - writeLength_);
    if (!map.copyOut(offset + done, buffer_ + writeLength_, take)) {
      return failure(kMappedBytesGone, Operation::reading, done);
    }
    writeLength_ += take;
    position_ += take;
    done += take;
  }
  return success(n);
}

IoResult File::writeBuffered(const void* source, size_t n) {
  if (!stickyError_.ok()) return stickyError_;
  windowLength_ = 0;  // the read window may no longer match the file
  if (writeLength_ > 0 && position_ != writeStart_ + writeLength_) {
    IoResult r = flushWrites();
    if (!r.ok()) return r;
  }
  if (writeLength_ + n > kBufferSize) {
    IoResult r = flushWrites();
    if (!r.ok()) return r;
  }
  if (n >= kBufferSize) {
    IoResult r = writeFully(handle_, seekable_, position_, static_cast<const uint8_t*>(source), n);
    if (!r.ok()) {
      stickyError_ = r;
      return r;
    }
  } else {
    if (writeLength_ == 0) writeStart_ = position_;
    std::memcpy(buffer_ + writeLength_, source, n);
    writeLength_ += n;
  }
  position_ += n;
  return success(n);
}

IoResult File::seek(uint64_t offset) {
  if (int e = fileFault(FileOperation::seek)) return failure(e, Operation::seeking);
  if (writeLength_ > 0 && offset != writeStart_ + writeLength_) {
    IoResult r = flushWrites();
    if (!r.ok()) return r;
  }
  position_ = offset;
  return success(offset);
}

IoResult File::size() {
  IoResult r = flushWrites();
  if (!r.ok()) return r;
  return sizeOfHandle(handle_, seekable_);
}

IoResult File::stamp(FileStamp& stamp) {
  IoResult r = flushWrites();
  if (!r.ok()) return r;
  return stampOfHandle(handle_, stamp);
}

IoResult File::flush() {
  return stickyError_.ok() ? flushWrites() : stickyError_;
}

IoResult File::sync() {
  IoResult r = flushWrites();
  if (!r.ok()) return r;
  return syncHandle(handle_, seekable_);
}

void File::startWriteback(uint64_t offset, uint64_t n) {
  if (isOpen() && seekable_ && n > 0) startWritebackOf(handle_, offset, n);
}

IoResult File::close() {
  if (!isOpen()) return success();
  if (int e = fileFault(FileOperation::close)) {
    // A failing close still releases the file, as the system's does.
    IoResult r = closeFile();
    return r.ok() ? failure(e, Operation::closing) : r;
  }
  return closeFile();
}

IoResult File::closeIfOpen() {
  return isOpen() ? closeFile() : success();
}

IoResult File::closeFile() {
  IoResult r = stickyError_.ok() ? flushWrites() : stickyError_;
  const IoResult closed = closeHandle(handle_);
  handle_ = -1;
  std::free(buffer_);
  buffer_ = nullptr;
  unregister();
  return r.ok() ? closed : r;
}

// The process ends: a failure has no one left to be reported to, and each
// file's data go as far as they can.
void File::flushAll() {
  for (File* f = openFiles; f; f = f->nextOpen_) static_cast<void>(f->flushWrites());
}

}  // namespace kestrel::platform
