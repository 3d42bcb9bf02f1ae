// The layers of src/: every include between its folders points down the
// order platform, base, cmdline, input, keys, sort, app (or stays in its own
// folder), every folder has its place in that order, and the platform's
// POSIX, Windows and internal headers (*_posix.h, *_win32.h, *_internal.h)
// are included by the platform alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

// From the bottom up; a folder may include its own headers and those of the
// folders before it.
const std::vector<std::string> kLayers = {"platform", "base", "cmdline", "input",
                                          "keys",     "sort", "app"};

// The place of `folder` in kLayers; -1 when it has none.
int layerOf(std::string_view folder) {
  const auto it = std::find(kLayers.begin(), kLayers.end(), folder);
  return it == kLayers.end() ? -1 : int(it - kLayers.begin());
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The name between the quotes of an `#include "..."` line; empty for any
// other line (a system header, a comment, code).
std::string_view quotedInclude(std::string_view line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos || line[i] != '#') return {};
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string_view::npos || line.compare(i, 7, "include") != 0) return {};
  i = line.find_first_not_of(" \t", i + 7);
  if (i == std::string_view::npos || line[i] != '"') return {};
  const size_t end = line.find('"', i + 1);
  if (end == std::string_view::npos) return {};
  return line.substr(i + 1, end - i - 1);
}

// What breaks the layering in `text`, the contents of `path` ("src/" and the
// file's name under it): one message per offending include, naming the file
// and the line. src/main.cpp stands above every layer.
std::vector<std::string> layeringBreaches(const std::string& path, const std::string& text) {
  std::vector<std::string> breaches;
  const std::string_view name = std::string_view(path).substr(4);  // after "src/"
  const size_t slash = name.find('/');
  const std::string folder(slash == std::string_view::npos ? "" : name.substr(0, slash));
  const bool isMain = path == "src/main.cpp";
  const int ownLayer = isMain ? int(kLayers.size()) : layerOf(folder);
  if (ownLayer < 0) {
    breaches.push_back(folder.empty()
                           ? path + ": only main.cpp stands outside the layer folders"
                           : path + ": folder " + folder + " has no place in the layer order");
    return breaches;
  }

  std::istringstream lines(text);
  int lineNumber = 0;
  for (std::string line; std::getline(lines, line);) {
    ++lineNumber;
    const std::string_view included = quotedInclude(line);
    const size_t includedSlash = included.find('/');
    if (includedSlash == std::string_view::npos) continue;
    const std::string target(included);
    const std::string targetFolder = target.substr(0, includedSlash);
    const std::string where = path + ":" + std::to_string(lineNumber) + " includes " + target;
    const int targetLayer = layerOf(targetFolder);
    if (targetLayer < 0) {
      breaches.push_back(where + ", but folder " + targetFolder +
                         " has no place in the layer order");
    } else if (targetLayer > ownLayer) {
      breaches.push_back(where + ", a layer above " + folder);
    } else if (targetFolder == "platform" && folder != "platform" &&
               (endsWith(target, "_posix.h") || endsWith(target, "_win32.h") ||
                endsWith(target, "_internal.h"))) {
      breaches.push_back(where + ", which is private to src/platform");
    }
  }
  return breaches;
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Layering, EveryIncludeOfTheSourcesPointsDown) {
  const fs::path root = KESTREL_SOURCE_DIR;
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
    files.push_back(entry.path().lexically_relative(root).generic_string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_NE(std::find(files.begin(), files.end(), "src/main.cpp"), files.end())
      << "no sources under " << root;

  for (const std::string& file : files) {
    for (const std::string& breach : layeringBreaches(file, readText(root / file))) {
      ADD_FAILURE() << breach;
    }
  }
  // The order names no folder that is gone.
  for (const std::string& layer : kLayers) {
    EXPECT_TRUE(fs::is_directory(root / "src" / layer)) << "no folder src/" << layer;
  }
}

struct BreachCase {
  const char* name;
  const char* path;
  const char* text;
  std::vector<std::string> breaches;
};

const BreachCase kBreachCases[] = {
    {"a lower layer and the own folder",
     "src/keys/key_builder.h",
     "#include \"keys/key_entry.h\"\n#include \"input/record_scanner.h\"\n"
     "#include \"platform/files.h\"\n",
     {}},
    {"a layer above",
     "src/input/record_scanner.h",
     "// Scanner.\n#pragma once\n\n#include <cstdint>\n\n#include \"base/work_buffers.h\"\n"
     "#include \"app/work_buffers.h\"\n",
     {"src/input/record_scanner.h:7 includes app/work_buffers.h, a layer above input"}},
    {"the next layer up",
     "src/platform/files_posix.cpp",
     "#include \"base/abort.h\"\n",
     {"src/platform/files_posix.cpp:1 includes base/abort.h, a layer above platform"}},
    {"spaces inside the directive",
     "src/sort/entry_sort.cpp",
     "  #  include \"app/driver.h\"\n",
     {"src/sort/entry_sort.cpp:1 includes app/driver.h, a layer above sort"}},
    {"system headers and comments",
     "src/platform/files_posix.cpp",
     "#include <sys/stat.h>\n// #include \"app/driver.h\"\nconst char* s = \"app/x.h\";\n",
     {}},
    {"main above every layer", "src/main.cpp", "#include \"app/driver.h\"\n", {}},
    {"an include of a folder without a place",
     "src/keys/key_entry.cpp",
     "#include \"keys/key_entry.h\"\n#include \"util/strings.h\"\n",
     {"src/keys/key_entry.cpp:2 includes util/strings.h, but folder util has no place in the "
      "layer order"}},
    {"a file in a folder without a place",
     "src/util/strings.h",
     "#include \"base/abort.h\"\n",
     {"src/util/strings.h: folder util has no place in the layer order"}},
    {"a file beside main",
     "src/strings.cpp",
     "",
     {"src/strings.cpp: only main.cpp stands outside the layer folders"}},
    {"the platform's own files outside it",
     "src/base/abort.cpp",
     "#include \"platform/errors_posix.h\"\n#include \"platform/files_win32.h\"\n"
     "#include \"platform/errors.h\"\n#include \"platform/files_internal.h\"\n",
     {"src/base/abort.cpp:1 includes platform/errors_posix.h, which is private to src/platform",
      "src/base/abort.cpp:2 includes platform/files_win32.h, which is private to src/platform",
      "src/base/abort.cpp:4 includes platform/files_internal.h, which is private to src/platform"}},
    {"the platform's own files inside it",
     "src/platform/files_posix.cpp",
     "#include \"platform/stat_posix.h\"\n#include \"platform/errors_win32.h\"\n",
     {}},
};

TEST(Layering, TheRuleFindsEveryKindOfBreach) {
  for (const BreachCase& c : kBreachCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layeringBreaches(c.path, c.text), c.breaches);
  }
}

}  // namespace
}  // namespace kestrel
