// Buffered files over the operating system's file services.
//
// Every open file has one buffer that serves as a read window and as a
// write-behind area, so that small reads and writes cost a memory copy, not a
// system call. Written data reach the operating system before a seek away
// from them, before a read, at close, and at every end of the process
// (exitProcess flushes every open file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace kestrel::platform {

enum class Access { readOnly, readWrite };
// Whether opening an existing file may go through a symbolic link.
enum class Links { follow, refuse };

class MappedFile;

class DirectoryHandle;

// A file's permissions, read from one file to be given to another: its
// permission bits, owner and group, and the extended attributes that carry
// its ACL and labels; on Windows its security descriptor.
struct FilePermissions {
  uint32_t mode = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
  std::vector<uint8_t> descriptor;
  struct Attribute {
    std::string name;
    std::vector<uint8_t> value;
  };
  std::vector<Attribute> attributes;
};

// The failure of File::writeFromMap when the mapped file no longer holds the
// bytes asked for: another program has cut it since it was mapped. Not an
// error number of the file services, and never an exit code.
inline constexpr int kMappedBytesGone = -2;

// What a file's size, modification time and change time were at one moment:
// two stamps of one file differ when it has been written, cut or extended in
// between, even with its modification time put back, or when its metadata
// (permissions, owner, links) have changed.
struct FileStamp {
  uint64_t size = 0;
  int64_t modified = 0;  // nanoseconds since the epoch
  // The last change of the file's data or metadata, in nanoseconds since the
  // epoch, which no program can set back (st_ctim; Windows' ChangeTime).
  // Where the file system keeps none, 0 or the modification time.
  int64_t changed = 0;
  bool operator==(const FileStamp&) const = default;
};

class File {
 public:
  File();
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Every open of a File that is open closes it first: a failure of that
  // close (of a write-behind) is the open's, and nothing is opened.
  //
  // Opens an existing regular file (a directory fails with kAccessDenied),
  // positioned at 0. With Links::refuse a symbolic link fails too.
  IoResult openExisting(const std::string& name, Access access, Links links = Links::follow);
  // Creates a file, truncating an existing one; opened for writing and
  // reading. (Standard output's own file, and files of the tests: whatever
  // Kestrel makes of its own goes through createNew.)
  IoResult create(const std::string& name);
  // Creates a new file, opened for writing and reading, readable by its owner
  // only (mode 0600; on Windows a DACL that grants the user alone) from its
  // first moment. An existing name fails with
  // kFileExists, whatever it is: a file, a FIFO, a symbolic link (which is
  // never followed, not even a dangling one).
  IoResult createNew(const std::string& name);
  // Opens an existing file of any kind (a device, a FIFO) for writing,
  // without truncating it. The open never waits: a FIFO that no process has
  // open for reading fails with kNoReader, and may be tried again (on
  // Windows: a named pipe whose every instance is taken).
  IoResult openForWriting(const std::string& name);
  // openForWriting for `entry` of `directory`, never through a link: a
  // regular file or a directory there fails with kAccessDenied. `shownAs`
  // is the name the file goes by in messages.
  IoResult openForWritingIn(const DirectoryHandle& directory, const std::string& entry,
                            const std::string& shownAs);
  // Opens `entry` of `directory`, an existing regular file and no link, for
  // reading and writing, positioned at 0. `shownAs` as above.
  IoResult openExistingIn(const DirectoryHandle& directory, const std::string& entry,
                          const std::string& shownAs);
  // Takes the process's standard output over as it stands: the same open
  // file (its position, its append mode), written in order from where it
  // stands, never reopened, truncated or sought; closing it leaves standard
  // output itself open. `shownAs` as above.
  IoResult openStandardOutput(const std::string& shownAs);
  // Takes the process's standard input over for reading, never reopened or
  // closed itself. A regular file that stands at its start is read as any
  // input file (seekable()); anything else (a pipe, a terminal, a file
  // read in part) is read in order from where it stands, once.
  IoResult openStandardInput(const std::string& shownAs);
  // Whether the open file is a terminal (on Windows: a console); with
  // `controlling`, the process's controlling terminal (/dev/tty leads to it).
  bool isTerminal(bool controlling = false) const;
  // Whether reads and writes go to positions of their own (a regular file),
  // or in order (a pipe, a device).
  bool seekable() const { return seekable_; }

  bool isOpen() const { return handle_ >= 0; }
  const std::string& name() const { return name_; }

  // Reads up to n bytes at the current position; value = bytes read, fewer
  // than n only at the end of the file.
  IoResult read(void* destination, size_t n);
  // For a file read in order (a pipe, a terminal): waits up to
  // `milliseconds` for input, then reads what has come, up to n bytes, in
  // one read; value = bytes read, 0 at the end. `ready` is false (and
  // nothing read) when nothing came in that time. On Windows the read waits
  // until input comes.
  IoResult readWhenReady(void* destination, size_t n, int milliseconds, bool& ready);
  // Writes n bytes at the current position. A write that cannot store all
  // bytes (full disk, file-size limit) fails with kDiskFull.
  IoResult write(const void* source, size_t n);
  // Writes n bytes at the current position straight to the system, as
  // write does, but never through the write-behind buffer, which must be
  // empty (flush): only the position moves. So another thread may write so,
  // in turn with this one, while this one may end the process meanwhile
  // (flushAll then finds nothing of this file to flush).
  IoResult writeUnbuffered(const void* source, size_t n);
  // Writes n bytes of `map` from `offset`, then the `tailLength` bytes of
  // `tail`, at the current position, as one write does: the map's bytes are
  // copied straight into the write-behind buffer. Fails with kMappedBytesGone
  // (value = the bytes written before) when the mapped file no longer holds
  // them. REQUIRES: map.isMapped(), offset + n <= map.size().
  IoResult writeFromMap(const MappedFile& map, uint64_t offset, size_t n,
                        const void* tail = nullptr, size_t tailLength = 0);
  IoResult seek(uint64_t offset);
  uint64_t position() const { return position_; }
  // Reads of this file no longer update its access time: for a file that
  // has been read already in this run, whose access time those reads have
  // set as the file system's rules say. Saves about 5% of every small read.
  // False where the system does not allow it (a file of another owner).
  bool skipAccessTimeUpdates();
  // Size in bytes, written-behind data included.
  IoResult size();
  // The file's stamp now, written-behind data included.
  IoResult stamp(FileStamp& stamp);
  // Gives the open file what a file made new in `directory` would have got:
  // the permissions of any new file of the user's (0666 less the umask), and
  // the directory's group when it passes its group on to new files
  // (set-group-ID), else the user's. (A default ACL of that directory is not
  // applied.) On Windows: the ACEs that the directory passes on to new files,
  // or the user's default DACL when it passes on none.
  IoResult grantNewFilePermissions(const DirectoryHandle& directory);
  // The open file's permissions, read through its handle: the permission
  // bits, owner and group, and the extended attributes the user may read
  // of those that carry ACLs and labels (system.posix_acl_access,
  // security.*, user.*); on Windows the owner, group and DACL.
  IoResult readPermissions(FilePermissions& permissions);
  // Gives the open file the owner and group (where allowed), the extended
  // attributes (each where the system and the user's rights allow) and the
  // permission bits (on Windows the DACL) that `permissions` were read with.
  IoResult givePermissions(const FilePermissions& permissions);
  // Takes every permission from everyone but the owner (mode 0600; on
  // Windows a DACL that grants the user alone).
  IoResult makePrivate();

  // --- A file staged in a directory to take a name there -------------------
  //
  // Creates a new file in `directory` with no name at all, private to the
  // user (0600) from its first moment, which linkInto can give a name later
  // (O_TMPFILE). Fails with kNotSupported where the system or the file system
  // cannot, or cannot link it later, and on Windows.
  // `shownAs` is the name the file goes by in messages.
  IoResult createUnnamedIn(const DirectoryHandle& directory, const std::string& shownAs);
  // createNew for `name` in `directory`.
  IoResult createNewIn(const DirectoryHandle& directory, const std::string& name);
  // Gives the open file the name `name` in `directory`, which must be free
  // (kFileExists otherwise): a file made by createUnnamedIn, or a second
  // name. kNotSupported on Windows.
  IoResult linkInto(const DirectoryHandle& directory, const std::string& name);
  // The number of names the open file has; value = the count.
  IoResult linkCount();
  // Renames `from` in `directory`, the open file's name there, to `to` in the
  // same directory: over a file that has that name with Replace::yes, else
  // only while no file, link or directory has it (kFileExists, and both stay
  // as they were). With Replace::exchange the two names trade their files in
  // one step, so that `from` then names what `to` held (kNotSupported where
  // the system or the file system cannot, and on Windows). On Windows through
  // the open file's handle, so that only this file can move. Counted as a
  // rename by the fault seam.
  enum class Replace { no, yes, exchange };
  IoResult renameIn(const DirectoryHandle& directory, const std::string& from,
                    const std::string& to, Replace replace);

  // Hands the written-behind data to the system: the first failure of a
  // write to this file, if any.
  IoResult flush();
  // Makes the data written so far durable (fsync).
  IoResult sync();
  // Asks the system to start writing the n bytes at `offset`, already
  // written to the file, to the disk now, so that a later sync has little
  // left to wait for: only a hint, never a failure, nothing for a pipe or a
  // device, and nothing where the system has no such call.
  void startWriteback(uint64_t offset, uint64_t n);
  IoResult close();

  // Identity of the open file, to tell whether two names are one file.
  struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool regular = false;
    bool operator==(const Identity&) const = default;

    // False for the identity of a name that does not exist.
    bool exists() const { return device != 0 || inode != 0; }
    // Both name one existing file (hard links included).
    bool sameFileAs(const Identity& other) const {
      return exists() && device == other.device && inode == other.inode;
    }
  };
  Identity identity() const;

  // Writes any written-behind data of every open file; used at every end of
  // the process. Safe to call from exitProcess only (not from a signal).
  static void flushAll();

 private:
  friend class MappedFile;
#ifdef _WIN32
  // CreateFileW's access, disposition and flags; a file made new
  // (CREATE_NEW) is private to the user from its first moment.
  IoResult openWith(const std::string& name, uint32_t access, uint32_t disposition, uint32_t flags,
                    bool regularOnly);
#else
  // `name` in `directory` (a descriptor; -1 for the current directory), known
  // as `shownAs` in messages when that is not empty.
  IoResult openWith(const std::string& name, int flags, bool regularOnly, unsigned mode = 0666,
                    int directory = -1, const std::string& shownAs = {});
#endif
  // openStandardInput (stream 0) and openStandardOutput (stream 1).
  IoResult openStandardStream(int stream, const std::string& shownAs);
  // Takes an open handle over: its buffer, every position at 0, a place in
  // the list of open files. False, with nothing taken, when no buffer can be
  // had.
  bool adopt(intptr_t handle, bool seekable, const std::string& name);
  IoResult writeBuffered(const void* source, size_t n);
  IoResult writeMapped(const MappedFile& map, uint64_t offset, size_t n);
  IoResult closeFile();
  // Before an open of a File that is open: the earlier file is closed, and
  // a failure of that close (a write-behind that failed) is the open's.
  IoResult closeIfOpen();
  IoResult flushWrites();
  void registerOpen();
  void unregister();

  intptr_t handle_ = -1;  // a file descriptor, or a Windows HANDLE; -1 when closed
  bool seekable_ = true;  // a regular file; devices and FIFOs are written in order
  std::string name_;
  uint8_t* buffer_ = nullptr;
  uint64_t position_ = 0;     // logical position of the next read or write
  uint64_t windowStart_ = 0;  // file offset of buffer_[0] for the read window
  size_t windowLength_ = 0;   // valid bytes of the read window
  uint64_t writeStart_ = 0;   // file offset of buffer_[0] for pending writes
  size_t writeLength_ = 0;    // pending bytes not yet handed to the system
  uint64_t lastReadEnd_ = 0;  // end of the previous read, to detect forward scans
  bool scanning_ = false;     // the previous read started shortly after the one before it
  IoResult stickyError_;      // a failed write-behind, reported by every later call
  File* nextOpen_ = nullptr;  // list of open files, for flushAll
  File* previousOpen_ = nullptr;
};

// A read-only map of the first bytes of an open regular file, so that the
// record fetches of the final merge copy from memory, with no system call per
// record. Another program may cut the file while it is mapped: a copy of bytes
// that are gone then fails (the fault the system raises is caught for the
// copy), and never ends the process.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the first `size` bytes of `file`, replacing any earlier map. False,
  // with nothing mapped, where the system maps no such file (an empty one, a
  // file system without maps, an address space too small for it): the caller
  // reads through the File instead.
  bool map(const File& file, uint64_t size);
  void unmap();
  bool isMapped() const { return data_ != nullptr; }
  uint64_t size() const { return size_; }
  // Copies n bytes from `offset` to `destination`. False when the file no
  // longer holds them all; `destination` may then hold some of them.
  // REQUIRES: isMapped(), offset + n <= size().
  [[nodiscard]] bool copyOut(uint64_t offset, void* destination, size_t n) const;
  // Asks for the bytes at `offset` to be brought into the cache: only a hint,
  // which never faults, not even for bytes that are gone.
  // REQUIRES: isMapped(), offset < size().
  void prefetch(uint64_t offset) const { __builtin_prefetch(data_ + offset); }

  // One copy of copyPieces: n bytes from `offset` of `map` to `destination`.
  struct Piece {
    const MappedFile* map = nullptr;
    uint64_t offset = 0;
    void* destination = nullptr;
    size_t n = 0;
  };
  static constexpr size_t kMostPieces = 16;
  // Copies each piece as copyOut would, all under one guard, and faster than
  // one by one: the first byte of every piece is read before any is copied,
  // so that the misses of all of them (their pages' translations, their
  // first cache lines) are under way at once. Returns `count`, or the index
  // of a piece whose bytes a map no longer holds (the first whose first
  // byte is gone, else the first whose bytes are); the destinations may
  // then hold some. One fault at most, however many pieces are gone.
  // REQUIRES: count <= kMostPieces; each piece as copyOut requires.
  [[nodiscard]] static size_t copyPieces(const Piece* pieces, size_t count);

 private:
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

// Test seam: while set, MappedFile::map refuses every file, as a system that
// cannot map it would. Inert in a run.
void refuseMapsForTesting(bool refuse);
// Test seam: while set, File::createUnnamedIn fails with kNotSupported, as on
// a file system without files that have no name. Inert in a run.
void refuseUnnamedFilesForTesting(bool refuse);

// Identity of the named file without opening it; regular false and device 0
// when it does not exist.
File::Identity identityOf(const std::string& name);
// Identity of the process's standard output.
File::Identity standardOutputIdentity();

// What a name is, looked at without following a link.
struct NameInfo {
  enum class Kind { absent, regularFile, symbolicLink, directory, other };
  Kind kind = Kind::absent;
  bool ownedByUser = false;  // owned by the process's effective user
  File::Identity identity;   // of the name itself (a link's own, not its target's)
};
NameInfo inspectName(const std::string& name);

// A directory held open, so that the names used in it are looked up in the
// directory that was opened, not through a path that may lead elsewhere by
// the time they are used.
class DirectoryHandle {
 public:
  DirectoryHandle() = default;
  ~DirectoryHandle();
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;

  // Opens the directory that `name` lies in, and sets `entry` to its name
  // there. Where `name` is a symbolic link, the link is followed, and every
  // link it leads to, to the first name that is none; `followedLink` is then
  // true. A link is followed only where the system's rule for a directory
  // other users share allows it, whatever the system is set to: a link in a
  // directory that is sticky and world-writable only when its owner is the
  // process's effective user or the directory's owner, else kAccessDenied.
  // The directories of the path are resolved by the system.
  IoResult openParentOf(const std::string& name, std::string& entry, bool& followedLink);
  bool isOpen() const { return handle_ != -1; }
  // The directory's path, as it was reached: "." for the current directory.
  const std::string& path() const { return path_; }
  // The path of `entry` of this directory, for messages and for
  // registerForRemoval.
  std::string pathOf(const std::string& entry) const;
  // What `entry` of this directory is, looked at without following a link.
  NameInfo inspect(const std::string& entry) const;
  // The identity of the directory held open.
  File::Identity identity() const;
  // True when `entry` is a regular file or a FIFO that another user may
  // have put there: the directory is sticky and its group or others may
  // write it, and the file is owned by neither the process's effective user
  // nor the directory's owner. (The system's protected_regular and
  // protected_fifos rules at their strictest, whatever it is set to; never
  // on Windows.)
  bool holdsPlantedFile(const std::string& entry) const;
  // Removes the name `entry` of this directory (never a directory).
  IoResult removeEntry(const std::string& entry) const;
  // Makes path() the directory's path as it is now, should it have been
  // moved since it was opened; kept as it was where that cannot be told.
  void followMove();
  void close();

 private:
  friend class File;
  intptr_t handle_ = -1;  // a file descriptor, or a Windows HANDLE
  std::string path_;
};

// Files this process has made and must not leave behind unfinished: every
// end of the process (exitProcess) removes each registered file that its
// name still leads to, and nothing else. A file is registered once it exists
// and unregistered once it is finished or gone.
void registerForRemoval(const std::string& name, const File::Identity& identity);
void unregisterForRemoval(const std::string& name);
// Removes the registered files; called by exitProcess.
void removeRegisteredFiles();

IoResult deleteFile(const std::string& name);
// Removes `name`, a file that an earlier run of the user's left under one of
// Kestrel's names, which inspectName showed as `info` (a regular file of the
// user's). It is looked at once more without following a link, and removed
// only when it is still that file and the name is its own (on Windows,
// through the handle that looked at it); else it is left alone, `leftAlone`
// is set and `info` says what the name proved to be.
IoResult removeLeftover(const std::string& name, NameInfo& info, bool& leftAlone);
bool isDirectory(const std::string& name);
// The absolute name of the file that `name` leads to, every symbolic link
// resolved; empty when it cannot be resolved.
std::string resolvedPath(const std::string& name);

}  // namespace kestrel::platform
