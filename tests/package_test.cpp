// Installation: `cmake --install` lays out the binary and the manual page,
// the Debian package that CPack builds carries the right metadata, unpacks
// into an empty root and sorts from there, and its program, like the
// build's, is hardened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace kestrel {
namespace {

using test::readFile;
using test::RunResult;
using test::runShell;
using test::ScratchDir;

const std::string kSourceDir = KESTREL_SOURCE_DIR;
const std::string kBuildDir = KESTREL_BUILD_DIR;

// The banner that `--version` writes, e.g. "Kestrel   Version 1.02".
std::string versionOf(const std::string& binary) {
  RunResult r = runShell("'" + binary + "' --version", ".");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  return r.out;
}

// Why this user cannot install from the build, or "": cmake --install, and
// cpack through it, write their list of installed files into the build
// directory, wherever they install, so another user's build is out of reach.
std::string whyNoInstall() {
  if (access(kBuildDir.c_str(), W_OK) == 0) return "";
  return "cmake --install writes its manifest into " + kBuildDir +
         ", which this user may not write";
}

TEST(PackageTest, CmakeInstallPutsTheBinaryAndTheManualPage) {
  if (const std::string why = whyNoInstall(); !why.empty()) GTEST_SKIP() << why;
  ScratchDir prefix;
  RunResult r = runShell(
      "'" KESTREL_CMAKE "' --install '" + kBuildDir + "' --prefix '" + prefix.path() + "'", ".");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(versionOf(prefix.file("bin/kestrel")), versionOf(KESTREL_BINARY));
  EXPECT_EQ(readFile(prefix.file("share/man/man1/kestrel.1")),
            readFile(kSourceDir + "/docs/kestrel.1"));
}

// hardening-check finds the program hardened as Debian builds its packages
// (cmake/hardening.cmake), or says what is missing. All but control-flow
// protection: Debian 12's C start files (Scrt1.o, crti.o) are not marked
// for it, so the linker marks no program, though Kestrel's code is compiled
// with -fcf-protection.
void expectHardened(const std::string& binary) {
  RunResult r = runShell("hardening-check --nocfprotection '" + binary + "'", ".");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// Why the hardening of a program cannot be checked here, or "".
std::string whyNotCheckHardening() {
  if (!KESTREL_HARDENED) return "this build is not hardened (a sanitizer or debug build)";
  if (!test::haveCommand("hardening-check")) {
    return "hardening-check (package devscripts) is not installed";
  }
  return "";
}

TEST(PackageTest, TheProgramIsHardened) {
  const std::string whyNot = whyNotCheckHardening();
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  expectHardened(KESTREL_BINARY);
}

std::string controlField(const std::string& package, const std::string& field) {
  RunResult r = runShell("dpkg-deb --field '" + package + "' " + field, ".");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// The tools that build the package and take it apart, with their packages.
struct PackageTool {
  const char* command;
  const char* package;
};
constexpr PackageTool kPackageTools[] = {
    {"dpkg-deb", "dpkg"}, {"dpkg-shlibdeps", "dpkg-dev"}, {"file", "file"}, {"gzip", "gzip"}};

TEST(PackageTest, DebianPackageInstallsIntoAnEmptyRootAndSorts) {
  for (const PackageTool& tool : kPackageTools) {
    if (!test::haveCommand(tool.command)) {
      GTEST_SKIP() << tool.command << " (package " << tool.package << ") is not installed";
    }
  }
  if (const std::string why = whyNoInstall(); !why.empty()) GTEST_SKIP() << why;
  ScratchDir dir;
  const std::string log = dir.file("cpack.log");
  RunResult built = runShell("'" KESTREL_CPACK "' -G DEB -B '" + dir.file("out") + "' > '" + log +
                                 "' 2>&1 || cat '" + log + "'",
                             kBuildDir);
  ASSERT_EQ(built.exitCode, 0);
  ASSERT_EQ(built.out, "") << "cpack failed (it needs dpkg-dev and file):\n" << built.out;
  RunResult found = runShell("ls out/kestrel_*.deb", dir.path());
  ASSERT_EQ(found.exitCode, 0);
  const std::string package = dir.file(found.out.substr(0, found.out.find('\n')));

  EXPECT_EQ(controlField(package, "Package"), "kestrel\n");
  const std::string version = controlField(package, "Version");
  EXPECT_EQ(version, "1.02\n");
  EXPECT_NE(versionOf(KESTREL_BINARY).find("Version " + version.substr(0, version.size() - 1)),
            std::string::npos);
  // dpkg-shlibdeps found the libraries the binary links.
  const std::string depends = controlField(package, "Depends");
  EXPECT_NE(depends.find("libc6 (>= "), std::string::npos) << depends;
  EXPECT_NE(depends.find("libstdc++6 (>= "), std::string::npos) << depends;
  const std::string description = controlField(package, "Description");
  EXPECT_NE(description.find("\n Kestrel sorts the records"), std::string::npos) << description;
  EXPECT_EQ(controlField(package, "Section"), "utils\n");

  ASSERT_EQ(runShell("dpkg -x '" + package + "' root", dir.path()).exitCode, 0);
  const std::string root = dir.file("root");
  EXPECT_EQ(readFile(root + "/usr/share/doc/kestrel/copyright"), readFile(kSourceDir + "/LICENSE"));
  // The package's program, stripped, is as hardened as the build's.
  if (whyNotCheckHardening().empty()) expectHardened(root + "/usr/bin/kestrel");
  RunResult page = runShell("gzip -dc usr/share/man/man1/kestrel.1.gz", root);
  EXPECT_EQ(page.exitCode, 0);
  EXPECT_EQ(page.out, readFile(kSourceDir + "/docs/kestrel.1"));

  // The installed binary sorts an installed example by name; GNU sort with
  // a separator that never occurs gives the same stable order.
  RunResult sorted = runShell(
      "cp -R root/usr/share/doc/kestrel/examples work && cd work && "
      "../root/usr/bin/kestrel names.txt sorted.txt CRLF '1(18)' && "
      "LC_ALL=C sort -s -t \"$(printf '\\001')\" -k1.1,1.18 names.txt | cmp - sorted.txt",
      dir.path());
  EXPECT_EQ(sorted.exitCode, 0) << sorted.out << sorted.err;
  EXPECT_NE(sorted.out.find("Kestrel Complete."), std::string::npos) << sorted.out;
}

}  // namespace
}  // namespace kestrel
