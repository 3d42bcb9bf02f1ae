// Writes the benchmark inputs: the same seed and count give the same bytes.
//
//   bench_data lines|prefixed|comma|fixed|dbase COUNT SEED OUTPUT [LINES]
//
//   lines  CR LF lines of 10 to 190 random printable bytes (W1).
//   prefixed  lines as W1's, but each starts with one of four 40-byte texts:
//          keys with long equal prefixes (W5).
//   comma  rows id,"name",amount: amount a decimal of up to ten significant
//          digits, about a quarter of them negative (W2).
//   fixed  100-byte records: a 10-byte random printable key, a payload, CR LF
//          (W3).
//   dbase  a dBASE III table with NAME C(20), AMOUNT N(10,2) and BORN D (W4).
//          With LINES, the same records are also written one per line (each
//          record's bytes and LF), for a line-oriented sort to do the same work.
//
// A benchmark tool, not part of the program or its tests. Ten million lines
// take a few seconds: one fast generator, and output in large blocks.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// SplitMix64: fast, and good enough for test data.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A number from 0 to n - 1 (n small: the bias does not matter here).
  uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) % n); }

 private:
  uint64_t state_;
};

class Output {
 public:
  explicit Output(const char* name) : file_(std::fopen(name, "wb")), name_(name) {
    if (file_ == nullptr) fail("cannot create");
    buffer_.reserve(kBlock + 4096);
  }
  ~Output() {
    flush();
    if (std::fclose(file_) != 0) fail("cannot close");
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void put(uint8_t byte) { buffer_.push_back(byte); }
  void put(const void* bytes, size_t n) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    buffer_.insert(buffer_.end(), p, p + n);
  }
  void put(const std::string& text) { put(text.data(), text.size()); }
  // Called after every record: the buffer goes out in blocks of about kBlock.
  void recordDone() {
    if (buffer_.size() >= kBlock) flush();
  }

 private:
  static constexpr size_t kBlock = 1 << 20;
  void flush() {
    if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size())
      fail("cannot write");
    buffer_.clear();
  }
  [[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_data: %s %s: %s\n", what, name_, std::strerror(errno));
    std::exit(2);
  }

  FILE* file_;
  const char* name_;
  std::vector<uint8_t> buffer_;
};

uint8_t printable(Random& random) {
  return static_cast<uint8_t>(' ' + random.below(95));  // 32 to 126
}

// `shared` bytes of each line from one of four texts, the rest random.
void writeLines(Random& random, uint64_t count, Output& out, uint32_t shared = 0) {
  static const char* const kTexts[] = {
      "2026-12-21 12:00:00 INFO  kestrel.sort.run", "2026-12-21 12:00:00 WARN  kestrel.sort.run",
      "2026-12-21 12:00:01 INFO  kestrel.sort.run", "2026-12-21 12:00:01 ERROR kestrel.sort.run"};
  uint8_t line[192 + 40];
  for (uint64_t n = 0; n < count; ++n) {
    const uint32_t length = shared + 10 + random.below(181);  // 10 to 190 after the text
    const char* text = kTexts[random.below(4)];
    for (uint32_t k = 0; k < shared; ++k) line[k] = static_cast<uint8_t>(text[k]);
    for (uint32_t k = shared; k < length; ++k) line[k] = printable(random);
    line[length] = '\r';
    line[length + 1] = '\n';
    out.put(line, length + 2);
    out.recordDone();
  }
}

// A name of 3 to 15 letters, capitalised; short names repeat often enough
// that the second key segment decides some ties of the first.
std::string randomName(Random& random, uint32_t shortest, uint32_t longest) {
  const uint32_t length = shortest + random.below(longest - shortest + 1);
  std::string name(length, ' ');
  name[0] = static_cast<char>('A' + random.below(26));
  for (uint32_t k = 1; k < length; ++k) name[k] = static_cast<char>('a' + random.below(26));
  return name;
}

// A decimal of 1 to 10 significant digits with 0 to 2 of them after the
// point; negative about one time in four.
std::string randomAmount(Random& random) {
  const uint32_t digits = 1 + random.below(10);
  std::string value(digits, '0');
  value[0] = static_cast<char>('1' + random.below(9));
  for (uint32_t k = 1; k < digits; ++k) value[k] = static_cast<char>('0' + random.below(10));
  const uint32_t scale = random.below(3);
  if (scale > 0) {
    if (value.size() <= scale) value.insert(0, scale + 1 - value.size(), '0');
    value.insert(value.size() - scale, ".");
  }
  if (random.below(4) == 0) value.insert(0, "-");
  return value;
}

void writeComma(Random& random, uint64_t count, Output& out) {
  for (uint64_t n = 1; n <= count; ++n) {
    out.put(std::to_string(n));
    out.put(",\"");
    out.put(randomName(random, 3, 15));
    out.put("\",");
    out.put(randomAmount(random));
    out.put("\r\n");
    out.recordDone();
  }
}

void writeFixed(Random& random, uint64_t count, Output& out) {
  uint8_t record[100];
  for (uint64_t n = 0; n < count; ++n) {
    for (int k = 0; k < 10; ++k) record[k] = printable(random);
    // The payload: the record number, then filler, as the classic sort
    // benchmarks lay it out.
    char number[48];
    std::snprintf(number, sizeof number, "  %016llu  ", static_cast<unsigned long long>(n));
    std::memcpy(record + 10, number, 20);
    const uint8_t filler = static_cast<uint8_t>('A' + n % 26);
    std::memset(record + 30, filler, 68);
    record[98] = '\r';
    record[99] = '\n';
    out.put(record, sizeof record);
    out.recordDone();
  }
}

void putLittleEndian(uint8_t* at, uint32_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) at[k] = static_cast<uint8_t>(value >> (8 * k));
}

void writeDbase(Random& random, uint64_t count, Output& out, Output* lines) {
  struct Field {
    const char* name;
    char type;
    uint8_t length;
    uint8_t decimals;
  };
  const Field fields[] = {{"NAME", 'C', 20, 0}, {"AMOUNT", 'N', 10, 2}, {"BORN", 'D', 8, 0}};
  constexpr int kFields = 3;
  constexpr uint32_t kRecordLength = 1 + 20 + 10 + 8;
  constexpr uint32_t kHeaderLength = 32 + 32 * kFields + 1;

  uint8_t header[kHeaderLength] = {};
  header[0] = 0x03;  // dBASE III without memo
  header[1] = 124;   // last update 2024-01-01
  header[2] = 1;
  header[3] = 1;
  putLittleEndian(header + 4, static_cast<uint32_t>(count), 4);
  putLittleEndian(header + 8, kHeaderLength, 2);
  putLittleEndian(header + 10, kRecordLength, 2);
  for (int f = 0; f < kFields; ++f) {
    uint8_t* descriptor = header + 32 + 32 * f;
    std::memcpy(descriptor, fields[f].name, std::strlen(fields[f].name));
    descriptor[11] = static_cast<uint8_t>(fields[f].type);
    descriptor[16] = fields[f].length;
    descriptor[17] = fields[f].decimals;
  }
  header[kHeaderLength - 1] = 0x0D;
  out.put(header, sizeof header);

  char record[96];
  for (uint64_t n = 0; n < count; ++n) {
    const std::string name = randomName(random, 3, 20);
    // Cents of up to 8 digits, a quarter of them negative: fits N(10,2).
    const long long cents =
        static_cast<long long>(random.below(100000000)) * (random.below(4) == 0 ? -1 : 1);
    const unsigned year = 1930 + random.below(90);
    const unsigned month = 1 + random.below(12);
    const unsigned day = 1 + random.below(28);
    std::snprintf(record, sizeof record, " %-20s%10.2f%04u%02u%02u", name.c_str(),
                  static_cast<double>(cents) / 100.0, year, month, day);
    out.put(record, kRecordLength);
    out.recordDone();
    if (lines != nullptr) {
      lines->put(record, kRecordLength);
      lines->put('\n');
      lines->recordDone();
    }
  }
  out.put(0x1A);  // the end-of-file mark
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_data lines|prefixed|comma|fixed|dbase COUNT SEED OUTPUT [LINES]\n");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) usage();
  const std::string workload = argv[1];
  char* end = nullptr;
  const unsigned long long count = std::strtoull(argv[2], &end, 10);
  if (*end != '\0') usage();
  const unsigned long long seed = std::strtoull(argv[3], &end, 10);
  if (*end != '\0') usage();

  Random random(seed);
  Output out(argv[4]);
  if (workload == "lines") {
    writeLines(random, count, out);
  } else if (workload == "prefixed") {
    writeLines(random, count, out, 40);
  } else if (workload == "comma") {
    writeComma(random, count, out);
  } else if (workload == "fixed") {
    writeFixed(random, count, out);
  } else if (workload == "dbase") {
    if (argc == 6) {
      Output lines(argv[5]);
      writeDbase(random, count, out, &lines);
    } else {
      writeDbase(random, count, out, nullptr);
    }
  } else {
    usage();
  }
  return 0;
}
