// The file services as every system gives them: buffered reads and writes,
// the failures of an open, new files, identities, the removal registry, and
// maps. What only one system
// does is in files_posix_test.cpp and windows_platform_test.cpp.

#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "files_test_support.h"
#include "test_support.h"

namespace kestrel::platform {
namespace {

using test::MappedFileTest;
using test::randomBytes;
using test::readFile;
using test::readString;
using test::ScratchDir;
using test::writeFile;
using test::writeString;

TEST(FileTest, WrittenDataReachTheFileBeforeASeekAwayAndAtClose) {
  ScratchDir dir;
  std::string path = dir.file("out");
  File file;
  ASSERT_TRUE(file.create(path).ok());
  writeString(file, "abc");
  EXPECT_EQ(readFile(path), "") << "small writes are held back";
  ASSERT_TRUE(file.seek(10).ok());
  EXPECT_EQ(readFile(path), "abc");
  writeString(file, "xyz");
  ASSERT_TRUE(file.close().ok());
  EXPECT_EQ(readFile(path), std::string("abc") + std::string(7, '\0') + "xyz");
}

TEST(FileTest, ReadsSeeWhatWasWrittenAndNeverAStaleWindow) {
  ScratchDir dir;
  std::string path = dir.file("data");
  writeFile(path, "0123456789");
  File file;
  ASSERT_TRUE(file.openExisting(path, Access::readWrite).ok());
  EXPECT_EQ(readString(file, 4), "0123");  // the window now holds the whole file
  ASSERT_TRUE(file.seek(2).ok());
  writeString(file, "ab");
  EXPECT_EQ(readString(file, 2), "45") << "a read right after a write";
  ASSERT_TRUE(file.seek(0).ok());
  EXPECT_EQ(readString(file, 100), "01ab456789");
  writeString(file, "!");  // appends at the end, then the size counts it
  IoResult size = file.size();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size.value, 11u);
  ASSERT_TRUE(file.close().ok());
  EXPECT_EQ(readFile(path), "01ab456789!");
}

TEST(FileTest, LargeReadsAcrossTheWindowAndPastTheEnd) {
  ScratchDir dir;
  std::string path = dir.file("data");
  const std::string bytes = randomBytes(200000, test::testSeed());
  writeFile(path, bytes);
  File file;
  ASSERT_TRUE(file.openExisting(path, Access::readOnly).ok());
  // The file is ours, so its reads may leave its access time alone.
  EXPECT_TRUE(file.skipAccessTimeUpdates());
  EXPECT_EQ(readString(file, 100), bytes.substr(0, 100));
  // Starts in the window filled by the small read, then goes past it.
  EXPECT_EQ(readString(file, 150000), bytes.substr(100, 150000));
  ASSERT_TRUE(file.seek(10).ok());
  EXPECT_EQ(readString(file, 100000), bytes.substr(10, 100000));
  ASSERT_TRUE(file.seek(199990).ok());
  EXPECT_EQ(readString(file, 100000), bytes.substr(199990));
  ASSERT_TRUE(file.seek(300000).ok());
  EXPECT_EQ(readString(file, 10), "");
}

// Random seeks, reads and writes of every size against a copy held in memory.
TEST(FileTest, RandomAccessAgreesWithAModel) {
  const uint32_t seed = test::testSeed();
  SCOPED_TRACE("KESTREL_TEST_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  ScratchDir dir;
  std::string path = dir.file("data");
  std::string model = randomBytes(300000, seed + 1);
  writeFile(path, model);
  File file;
  ASSERT_TRUE(file.openExisting(path, Access::readWrite).ok());
  const size_t sizes[] = {1, 7, 128, 4095, 4097, 40000, 65535, 65536, 100000};
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    uint64_t here = file.position();
    switch (random() % 5) {
      case 0:  // anywhere, also past the end
        ASSERT_TRUE(file.seek(random() % (model.size() + 1000)).ok());
        break;
      case 1:  // back into what was just read or written
        ASSERT_TRUE(file.seek(here - std::min<uint64_t>(here, random() % 70000)).ok());
        break;
      case 2:  // a little forward, as a scan that skips bytes
        ASSERT_TRUE(file.seek(here + random() % 5000).ok());
        break;
    }
    uint64_t at = file.position();
    size_t n = sizes[random() % std::size(sizes)];
    if (random() % 4 == 0) {
      std::string bytes = randomBytes(n, static_cast<uint32_t>(random()));
      writeString(file, bytes);
      if (model.size() < at + n) model.resize(at + n, '\0');
      model.replace(at, n, bytes);
    } else {
      std::string expected = at < model.size() ? model.substr(at, n) : "";
      ASSERT_EQ(readString(file, n), expected);
    }
  }
  ASSERT_TRUE(file.close().ok());
  EXPECT_TRUE(readFile(path) == model);
}

// A directory is no file to open, for reading or for writing, whether links
// are followed or not; a missing name is no file either.
TEST(FileTest, OpenFailuresCarryTheirNumbers) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.file("folder"));
  struct Case {
    std::string name;
    Access access;
    Links links;
    int error;
  };
  const Case cases[] = {
      {"folder", Access::readOnly, Links::follow, kAccessDenied},
      {"folder", Access::readWrite, Links::follow, kAccessDenied},
      {"folder", Access::readOnly, Links::refuse, kAccessDenied},
      {"folder", Access::readWrite, Links::refuse, kAccessDenied},
      {"missing", Access::readOnly, Links::follow, kFileNotFound},
      {"missing", Access::readWrite, Links::refuse, kFileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ", access " + std::to_string(int(c.access)) + ", links " +
                 std::to_string(int(c.links)));
    File file;
    IoResult r = file.openExisting(dir.file(c.name), c.access, c.links);
    EXPECT_EQ(r.error, c.error);
    EXPECT_FALSE(file.isOpen());
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder")));
}

// A name already taken, by a file or a directory, is never made new: the
// open fails with 80 and what has the name stays as it was.
TEST(FileTest, CreateNewRefusesATakenName) {
  ScratchDir dir;
  writeFile(dir.file("taken"), "kept");
  std::filesystem::create_directory(dir.file("folder"));
  for (const char* name : {"taken", "folder"}) {
    SCOPED_TRACE(name);
    File file;
    EXPECT_EQ(file.createNew(dir.file(name)).error, kFileExists);
    EXPECT_FALSE(file.isOpen());
  }
  EXPECT_EQ(readFile(dir.file("taken")), "kept");
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder")));
  File made;
  ASSERT_TRUE(made.createNew(dir.file("new")).ok());
  writeString(made, "x");
  ASSERT_TRUE(made.close().ok());
  EXPECT_EQ(readFile(dir.file("new")), "x");
}

// Two names of one file (a hard link) have one identity, of the name as of
// the open file; a copy has its own.
TEST(FileTest, IdentityTellsHardLinksFromCopies) {
  ScratchDir dir;
  writeFile(dir.file("a"), "same");
  std::error_code linked;
  std::filesystem::create_hard_link(dir.file("a"), dir.file("b"), linked);
  if (linked) GTEST_SKIP() << "no hard links here: " << linked.message();
  std::filesystem::copy_file(dir.file("a"), dir.file("c"));
  const File::Identity a = identityOf(dir.file("a"));
  const File::Identity b = identityOf(dir.file("b"));
  const File::Identity c = identityOf(dir.file("c"));
  EXPECT_TRUE(a.exists() && a.regular);
  EXPECT_TRUE(a.sameFileAs(b));
  EXPECT_FALSE(a.sameFileAs(c));
  File open;
  ASSERT_TRUE(open.openExisting(dir.file("b"), Access::readOnly).ok());
  EXPECT_TRUE(open.identity().sameFileAs(a));
  EXPECT_FALSE(open.identity().sameFileAs(c));
  EXPECT_FALSE(identityOf(dir.file("none")).exists());
}

// What exitProcess removes: the registered files that their names still
// lead to, and nothing else.
TEST(FileTest, RegisteredFilesAreRemovedOnlyWhileTheyAreTheSameFile) {
  ScratchDir dir;
  // The registry is the process's own: it is left empty however the case
  // ends.
  struct EmptyRegistry {
    ~EmptyRegistry() { removeRegisteredFiles(); }
  } emptyRegistry;
  writeFile(dir.file("ours"), "a");
  writeFile(dir.file("replaced"), "b");
  writeFile(dir.file("kept"), "c");
  writeFile(dir.file("let go"), "d");
  for (const char* name : {"ours", "replaced", "kept", "let go"}) {
    registerForRemoval(dir.file(name), identityOf(dir.file(name)));
  }
  // Another program puts its own file under one of the names.
  writeFile(dir.file("other"), "theirs");
  std::filesystem::rename(dir.file("other"), dir.file("replaced"));
  unregisterForRemoval(dir.file("let go"));
  registerForRemoval(dir.file("kept"), {});
  removeRegisteredFiles();
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"kept", "let go", "replaced"}));
  EXPECT_EQ(readFile(dir.file("replaced")), "theirs");
}

// --- Maps ---------------------------------------------------------------------

TEST_F(MappedFileTest, CopiesAndWritesTheFilesBytes) {
  MappedFile map;
  ASSERT_TRUE(map.map(in, bytes.size()));
  EXPECT_EQ(map.size(), bytes.size());
  std::string copy(5000, '\0');
  ASSERT_TRUE(map.copyOut(4000, copy.data(), copy.size()));
  EXPECT_TRUE(copy == bytes.substr(4000, 5000));

  // Straight into the write-behind buffer, a tail after the map's bytes,
  // and more than one buffer's worth across flushes.
  writeString(out, "<");
  IoResult r = out.writeFromMap(map, 10, 20, ">\n", 2);
  ASSERT_TRUE(r.ok()) << "error " << r.error;
  EXPECT_EQ(r.value, 22u);
  const size_t large = 70000;
  std::string many;
  for (int k = 0; k < 6; ++k) many += bytes;
  File big;
  writeFile(dir.file("big"), many);
  ASSERT_TRUE(big.openExisting(dir.file("big"), Access::readOnly).ok());
  MappedFile bigMap;
  ASSERT_TRUE(bigMap.map(big, many.size()));
  ASSERT_TRUE(out.writeFromMap(bigMap, 1, large).ok());
  ASSERT_TRUE(out.close().ok());
  EXPECT_TRUE(readFile(dir.file("out")) ==
              "<" + bytes.substr(10, 20) + ">\n" + many.substr(1, large));
}

// A batch of copies from two maps, in no order of offset, an empty one
// among them and a full batch: each lands where it is sent.
TEST_F(MappedFileTest, CopiesABatchOfPiecesFromSeveralMaps) {
  MappedFile map;
  ASSERT_TRUE(map.map(in, bytes.size()));
  const std::string other = randomBytes(5000, 9);
  writeFile(dir.file("other"), other);
  File otherFile;
  ASSERT_TRUE(otherFile.openExisting(dir.file("other"), Access::readOnly).ok());
  MappedFile otherMap;
  ASSERT_TRUE(otherMap.map(otherFile, other.size()));

  struct Copy {
    const MappedFile* map;
    const std::string* source;
    uint64_t offset;
    size_t n;
  };
  std::vector<Copy> copies = {{&map, &bytes, 12000, 388},   {&otherMap, &other, 0, 1},
                              {&map, &bytes, 0, 4097},      {&map, &bytes, 700, 0},
                              {&otherMap, &other, 4999, 1}, {&map, &bytes, 4095, 2}};
  for (uint64_t k = 0; copies.size() < MappedFile::kMostPieces; ++k) {
    copies.push_back({&map, &bytes, k * 811, 100});
  }
  std::string target(20000, '.');
  std::vector<MappedFile::Piece> pieces;
  std::string expected = target;
  size_t at = 0;
  for (const Copy& c : copies) {
    pieces.push_back({c.map, c.offset, target.data() + at, c.n});
    expected.replace(at, c.n, c.source->substr(c.offset, c.n));
    at += c.n + 1;
  }
  ASSERT_EQ(MappedFile::copyPieces(pieces.data(), pieces.size()), pieces.size());
  EXPECT_TRUE(target == expected);
  EXPECT_EQ(MappedFile::copyPieces(pieces.data(), 0), 0u);
}

TEST_F(MappedFileTest, WhatCannotBeMappedIsRefused) {
  MappedFile map;
  writeFile(dir.file("empty"), "");
  File empty;
  ASSERT_TRUE(empty.openExisting(dir.file("empty"), Access::readOnly).ok());
  EXPECT_FALSE(map.map(empty, 0)) << "an empty file";
  File closed;
  EXPECT_FALSE(map.map(closed, 10)) << "no file";
  refuseMapsForTesting(true);
  EXPECT_FALSE(map.map(in, bytes.size())) << "the test seam";
  EXPECT_FALSE(map.isMapped());
  refuseMapsForTesting(false);
  EXPECT_TRUE(map.map(in, bytes.size()));
}

}  // namespace
}  // namespace kestrel::platform
