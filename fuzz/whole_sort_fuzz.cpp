// Whole runs: one to three small random input files in a scratch directory,
// a random format and key (mostly well formed, sometimes any text), two to
// eight key buffers so that long keys spill into run files and merge, and a
// destination that is new, existing or input file 1 itself. Each run is the
// real program (runProgram) in a child process. Its exit code must be the
// model's; a sort that succeeds must write exactly the model's output (the
// input records, stably sorted by the model's keys, in the input's format)
// and leave no temporary file; inputs stay unchanged unless one is the
// destination, and a failed run leaves an existing destination as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <filesystem>

#include "app/driver.h"
#include "fuzz_support.h"
#include "models.h"
#include "platform/memory.h"
#include "sort/key_buffers.h"

using namespace kestrel;

namespace {

constexpr char kCtrlZ = 26;
constexpr size_t kMostData = 32 * 1024;  // all input files together

std::string hex(uint8_t byte) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

std::string randomCase(FuzzedDataProvider& in, std::string text) {
  if (in.ConsumeBool()) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z' && in.ConsumeBool()) c = char(c + 32);
    }
  }
  return text;
}

// A text that can stand on a command line (no NUL byte).
std::string argumentText(FuzzedDataProvider& in, size_t most) {
  std::string text = in.ConsumeRandomLengthString(most);
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

struct Layout {
  std::string alphabet;  // bytes the data are made of (empty: any byte)
  bool delimited = false;
  bool fixed = false;
  bool dbase = false;
};

// Parameter 3, and what the data should be made of to exercise it.
std::optional<std::string> makeFormat(FuzzedDataProvider& in, Layout& layout) {
  static const uint8_t kTerminatorBytes[] = {13, 10, '|', 0, 255, 26, 'a', ';'};
  auto terminator = [&] {
    std::string bytes;
    const int length = in.ConsumeIntegralInRange(1, 4);
    for (int i = 0; i < length; ++i) {
      bytes += char(in.ConsumeBool() ? in.PickValueInArray(kTerminatorBytes)
                                     : in.ConsumeIntegral<uint8_t>());
    }
    return bytes;
  };
  auto hexSpec = [&](const std::string& bytes) {
    std::string termText = "#";
    for (char c : bytes) termText += hex(uint8_t(c));
    return termText;
  };
  const std::string base = "aAbZz09-. \x1a";
  switch (in.ConsumeIntegralInRange(0, 11)) {
    case 0:
      layout.alphabet = base + "\r\n\r";
      return randomCase(in, "CRLF");
    case 1:
      layout.alphabet = base + "\n\n";
      return randomCase(in, "LF");
    case 2: {
      const std::string bytes = terminator();
      layout.alphabet = base + bytes + bytes;
      return hexSpec(bytes);
    }
    case 3:
      // Line ends from input file 1: LF where it shows LF and no CR LF.
      layout.alphabet = base + ",,\"\r\n\n";
      layout.delimited = true;
      return randomCase(in, in.ConsumeBool() ? "COMMA" : "CSV");
    case 4: {
      const uint8_t delimiter = in.ConsumeBool() ? uint8_t('\t') : in.ConsumeIntegral<uint8_t>();
      const uint8_t quote = in.ConsumeBool() ? uint8_t('\'') : in.ConsumeIntegral<uint8_t>();
      const std::string pairs = "$" + hex(delimiter) + hex(quote);
      layout.delimited = true;
      const std::string delimiters{char(delimiter), char(delimiter), char(quote)};
      if (in.ConsumeBool()) {
        layout.alphabet = base + "\r\n\n" + delimiters;
        return pairs;  // line ends from input file 1
      }
      const std::string bytes = terminator();
      layout.alphabet = base + bytes + delimiters;
      return pairs + ":" + hexSpec(bytes);
    }
    case 5:
      layout.alphabet = base + "\r\n";
      layout.fixed = true;
      return randomCase(in, "FIXED");
    case 6:
      layout.fixed = true;
      return std::string(in.ConsumeIntegralInRange(0, 2), '0') +
             std::to_string(in.ConsumeIntegralInRange(0, 40));
    case 7:
      layout.dbase = true;
      return randomCase(in, "DBASE");
    case 8:
      layout.alphabet = base + "\r\n";
      return std::nullopt;
    case 9: {
      // A header form: "/H" after a letter terminator or COMMA, before a
      // hexadecimal one, or alone.
      switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
          layout.alphabet = base + "\r\n\r";
          return randomCase(in, "CRLF/H");
        case 1:
          layout.alphabet = base + ",,\"\r\n\n";
          layout.delimited = true;
          return randomCase(in, in.ConsumeBool() ? "COMMA/H" : "CSV/H");
        case 2: {
          const std::string bytes = terminator();
          layout.alphabet = base + bytes + bytes;
          return "/H" + hexSpec(bytes);
        }
        default:
          layout.alphabet = base + "\n\r\n";
          return randomCase(in, "/H");
      }
    }
    case 10: {
      // The quoted form, with a header row or without: quotes, delimiters
      // and terminators often, so that quoted fields hold them.
      const bool header = in.ConsumeBool();
      const char* marks = !header ? "/Q" : in.ConsumeBool() ? "/H/Q" : "/Q/H";
      layout.delimited = true;
      if (in.ConsumeBool()) {
        layout.alphabet = base + ",,\"\"\"\r\n\r\n";
        return randomCase(in, std::string("COMMA") + marks);
      }
      const uint8_t delimiter = in.ConsumeBool() ? uint8_t(';') : in.ConsumeIntegral<uint8_t>();
      const uint8_t quote = in.ConsumeBool() ? uint8_t('\'') : in.ConsumeIntegral<uint8_t>();
      layout.alphabet = base + std::string{char(delimiter), char(quote), char(quote), '\n', '\n'};
      return "$" + hex(delimiter) + hex(quote) + ":LF" + marks;
    }
    default:
      return argumentText(in, 24);
  }
}

// Parameter 4: segments with positions, lengths and switches, long ones
// included so that few entries fill a key buffer.
std::optional<std::string> makeKey(FuzzedDataProvider& in, const Layout& layout) {
  const int kind = in.ConsumeIntegralInRange(0, 7);
  if (kind == 0) return std::nullopt;
  if (kind == 1) return argumentText(in, 40);
  std::string key;
  const int segments = in.ConsumeIntegralInRange(0, 15) == 15 ? 9 : in.ConsumeIntegralInRange(1, 8);
  for (int s = 0; s < segments; ++s) {
    if (s > 0) key += '+';
    const bool fields = layout.delimited || layout.dbase;
    key += std::to_string(fields ? in.ConsumeIntegralInRange(1, 7)
                                 : in.ConsumeIntegralInRange(1, in.ConsumeBool() ? 12 : 60));
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0:
        break;  // one byte
      case 1:
        key += "(0)";  // numeric when delimited
        break;
      case 2:
        key += "(" + std::to_string(in.ConsumeIntegralInRange(100, 400)) + ")";
        break;
      default:
        key += "(" + std::to_string(in.ConsumeIntegralInRange(1, 20)) + ")";
        break;
    }
    for (const char* option : {"/D", "/R", "/I"}) {
      if (in.ConsumeIntegralInRange(0, 3) == 0) key += randomCase(in, option);
    }
  }
  return key;
}

// A dBASE table with fields of the usual types, its records made of `data`.
std::string makeTable(FuzzedDataProvider& in, const std::string& data) {
  static const char kTypes[] = {'C', 'N', 'F', 'L', 'D', 'M'};
  const int fieldCount = in.ConsumeIntegralInRange(1, 6);
  std::string table(32 + 32 * size_t(fieldCount) + 1, '\0');
  table[0] = char(in.ConsumeBool() ? 3 : 0x83);
  size_t recordLength = 1;
  for (int f = 0; f < fieldCount; ++f) {
    const size_t at = 32 + 32 * size_t(f);
    const char type = in.PickValueInArray(kTypes);
    const uint8_t width = in.ConsumeIntegralInRange<uint8_t>(0, 12);
    table[at] = char('A' + f);
    table[at + 11] = type;
    table[at + 16] = char(width);
    // The descriptor's width places the fields; 0 is a logical, date or
    // memo field's usual width.
    const size_t usual = type == 'L' ? 1 : type == 'D' ? 8 : type == 'M' ? 10 : 0;
    recordLength += width == 0 ? usual : width;
  }
  table.back() = 13;
  table[8] = char(table.size() & 0xFF);
  table[9] = char(table.size() >> 8);
  table[10] = char(recordLength & 0xFF);
  table[11] = char(recordLength >> 8);
  const size_t records = data.size() / recordLength;
  table += data.substr(0, records * recordLength);
  if (in.ConsumeBool()) table += kCtrlZ;
  return table;
}

std::string firstDifference(const std::string& got, const std::string& want) {
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const size_t from = at < 20 ? 0 : at - 20;
  return "first difference at byte " + std::to_string(at) + " of " + std::to_string(got.size()) +
         " (expected " + std::to_string(want.size()) + "): got '" +
         fuzz::printable(got.substr(from, 60)) + "', expected '" +
         fuzz::printable(want.substr(from, 60)) + "'";
}

}  // namespace

void fuzz::testInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  fuzz::model::SortCase run;
  run.keyBuffers = in.ConsumeIntegralInRange(0, 31) == 31 ? 1 : in.ConsumeIntegralInRange(2, 8);
  const int destination = in.ConsumeIntegralInRange(0, 2);  // new, existing, input file 1
  const int fileCount = in.ConsumeIntegralInRange(1, 3);
  const bool sameFileTwice = fileCount > 1 && in.ConsumeIntegralInRange(0, 7) == 7;
  // A wildcard names the inputs in the order of their names, as a list does.
  const bool wildcard = !sameFileTwice && in.ConsumeIntegralInRange(0, 3) == 3;
  Layout layout;
  run.format = makeFormat(in, layout);
  if (run.format) run.key = makeKey(in, layout);
  // Repeated, the data reach enough records to spill into run files.
  size_t stretch = in.ConsumeBool() ? 1 : in.ConsumeIntegralInRange<size_t>(1, 2000);
  const size_t split1 = in.ConsumeIntegral<uint16_t>();
  const size_t split2 = in.ConsumeIntegral<uint16_t>();

  std::string bytes = in.ConsumeRandomLengthString(2048);
  if (!layout.alphabet.empty()) {
    for (char& c : bytes) c = layout.alphabet[uint8_t(c) % layout.alphabet.size()];
  }
  stretch = std::min(stretch, kMostData / std::max<size_t>(bytes.size(), 1));
  std::string all;
  for (size_t i = 0; i < stretch; ++i) all += bytes;
  if (layout.dbase) {
    run.inputs = {makeTable(in, all)};
    if (fileCount > 1) run.inputs.push_back(run.inputs[0]);
  } else if (fileCount == 1) {
    run.inputs = {all};
  } else {
    const size_t a = all.empty() ? 0 : split1 % (all.size() + 1);
    const size_t b = all.empty() ? 0 : split2 % (all.size() + 1);
    run.inputs = {all.substr(0, std::min(a, b)), all.substr(std::min(a, b), a > b ? a - b : b - a),
                  all.substr(std::max(a, b))};
    run.inputs.resize(size_t(fileCount));
  }
  // Text files may end with the end-of-file mark.
  for (std::string& input : run.inputs) {
    if (!layout.dbase && in.ConsumeIntegralInRange(0, 3) == 3) input += kCtrlZ;
  }
  if (sameFileTwice) run.inputs[1] = run.inputs[0];

  static const std::string directory = [] {
    std::string path = fuzz::scratchFile("sort");
    std::filesystem::create_directory(path);
    return path;
  }();
  fuzz::emptyDirectory(directory);
  std::string sources;
  for (size_t f = 0; f < run.inputs.size(); ++f) {
    if (f > 0) sources += '+';
    const std::string name = "in" + std::to_string(sameFileTwice && f == 1 ? 1 : f + 1);
    sources += name;
    fuzz::writeFile(directory + "/" + name, run.inputs[f]);
  }
  if (wildcard) sources = in.ConsumeBool() ? "in*" : "./in?";
  const std::string destinationName = destination == 2 ? "in1" : "out";
  const std::string oldDestination = "an older file\r\n";
  if (destination == 1) fuzz::writeFile(directory + "/out", oldDestination);

  std::vector<std::string> args = {"kestrel", sources, destinationName};
  if (run.format) args.push_back(*run.format);
  if (run.format && run.key) args.push_back(*run.key);
  std::string shown;
  for (size_t i = 1; i < args.size(); ++i) shown += " '" + fuzz::printable(args[i]) + "'";
  shown += " (" + std::to_string(run.keyBuffers) + " key buffers; input sizes";
  for (const std::string& input : run.inputs) shown += " " + std::to_string(input.size());
  shown += ")";

  fuzz::describeInput("kestrel" + shown);
  const int code = fuzz::runInChild(
      [&] {
        // The buffers beside the rooms for a merge's file buffers and for
        // other threads; fewer than two buffers, with no room at all.
        const size_t rooms = run.keyBuffers < 2 ? 0 : kRunFileRoom + kConcurrencyRoom;
        platform::setLargestBlockForTesting(32768 + rooms + size_t(run.keyBuffers) * 65536);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        runProgram(int(args.size()), argv.data());
      },
      directory);
  // The model's run, only now: the child does not need it.
  const fuzz::model::SortResult expected = fuzz::model::sort(run);
  fuzz::check(code == expected.code, "kestrel" + shown + ": exit " + std::to_string(code) +
                                         ", expected " + std::to_string(expected.code));

  for (size_t f = 0; f < run.inputs.size(); ++f) {
    const std::string name = "in" + std::to_string(sameFileTwice && f == 1 ? 1 : f + 1);
    if (name == "in1" && destination == 2 && code == 0 && !expected.help) continue;
    fuzz::check(fuzz::readFile(directory + "/" + name) == run.inputs[f],
                "kestrel" + shown + ": input file " + name + " changed");
  }
  if (code != 0 || expected.help) {
    if (destination == 1) {
      fuzz::check(fuzz::readFile(directory + "/out") == oldDestination,
                  "kestrel" + shown + ": exit " + std::to_string(code) +
                      " changed the existing destination");
    }
    if (expected.help && destination == 0) {
      fuzz::check(!fuzz::fileExists(directory + "/out"), "kestrel" + shown + ": help wrote a file");
    }
    return;
  }
  const std::string output = fuzz::readFile(directory + "/" + destinationName);
  fuzz::check(output == expected.output,
              "kestrel" + shown + ": wrong output, " + firstDifference(output, expected.output));
  fuzz::check(fuzz::namesStartingWith(directory, "$").empty(),
              "kestrel" + shown + ": a temporary file remains");
}
