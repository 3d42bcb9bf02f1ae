// The numeric encoding of delimited fields: any two texts, or two plain
// decimal numbers built from the input (blanks, a sign, leading and trailing
// zeros, a point, an exponent). Each encoding must be the model's, and for plain decimals
// the encoded keys must order as the values do wherever the encoding can
// tell them apart: by value, unless they agree in their first ten
// significant digits, and with -0 just below 0.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>

#include "fuzz_support.h"
#include "keys/key_builder.h"
#include "keys/numeric_field.h"
#include "models.h"

using namespace kestrel;

namespace {

// A plain decimal: the integer part without leading zeros and the fraction
// without trailing zeros.
struct Decimal {
  bool minus = false;
  std::string integer;
  std::string fraction;

  bool zero() const { return integer.empty() && fraction.empty(); }
};

std::optional<Decimal> plainDecimal(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  Decimal d;
  if (!text.empty() && text.front() == '-') {
    d.minus = true;
    text.remove_prefix(1);
  }
  // An exponent (1.5e-3): the point moves by it, within a bound that keeps
  // the texts short.
  long power = 0;
  if (const size_t e = text.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view written = text.substr(e + 1);
    text = text.substr(0, e);
    bool minus = false;
    if (!written.empty() && (written[0] == '+' || written[0] == '-')) {
      minus = written[0] == '-';
      written.remove_prefix(1);
    }
    if (written.empty() || written.size() > 3) return std::nullopt;
    for (char c : written) {
      if (c < '0' || c > '9') return std::nullopt;
      power = power * 10 + (c - '0');
    }
    if (minus) power = -power;
    if (text.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
  }
  size_t point = text.find('.');
  std::string integer(text.substr(0, point));
  std::string fraction(point == std::string_view::npos ? "" : text.substr(point + 1));
  if (integer.empty() && fraction.empty()) return std::nullopt;
  for (std::string_view part : {integer, fraction}) {
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  for (; power > 0; --power) {
    integer += fraction.empty() ? '0' : fraction[0];
    if (!fraction.empty()) fraction.erase(0, 1);
  }
  for (; power < 0; ++power) {
    fraction.insert(fraction.begin(), integer.empty() ? '0' : integer.back());
    if (!integer.empty()) integer.pop_back();
  }
  integer.erase(0, std::min(integer.find_first_not_of('0'), integer.size()));
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  d.integer = integer;
  d.fraction = fraction;
  return d;
}

// -1, 0 or 1 as a is below, equal to or above b in value (-0 equals 0).
int compareValues(const Decimal& a, const Decimal& b) {
  const bool aNegative = a.minus && !a.zero();
  const bool bNegative = b.minus && !b.zero();
  if (aNegative != bNegative) return aNegative ? -1 : 1;
  int magnitude = 0;
  if (a.integer.size() != b.integer.size()) {
    magnitude = a.integer.size() < b.integer.size() ? -1 : 1;
  } else if (int c = a.integer.compare(b.integer); c != 0) {
    magnitude = c < 0 ? -1 : 1;
  } else if (int f = a.fraction.compare(b.fraction); f != 0) {
    magnitude = f < 0 ? -1 : 1;
  }
  return aNegative ? -magnitude : magnitude;
}

// The place of the point and the first ten significant digits: what the
// encoding keeps of a value.
struct Significant {
  long exponent = 0;
  std::string digits;
};

Significant significant(const Decimal& d) {
  Significant s;
  if (!d.integer.empty()) {
    s.exponent = long(d.integer.size());
    s.digits = d.integer + d.fraction;
  } else {
    size_t zeros = std::min(d.fraction.find_first_not_of('0'), d.fraction.size());
    s.exponent = -long(zeros);
    s.digits = d.fraction.substr(zeros);
  }
  s.digits.resize(10, '0');
  return s;
}

// The encoding keeps the exponent in one byte.
bool inRange(const Decimal& d) {
  long exponent = significant(d).exponent;
  return exponent <= 129 && exponent >= -125;
}

// A plain decimal number built from the input.
std::string makeDecimal(FuzzedDataProvider& in) {
  std::string text(in.ConsumeIntegralInRange(0, 2), ' ');
  if (in.ConsumeBool()) text += '-';
  text += std::string(in.ConsumeIntegralInRange(0, 3), '0');
  const bool huge = in.ConsumeIntegralInRange(0, 31) == 31;
  auto digits = [&](int most) {
    std::string d = in.ConsumeRandomLengthString(size_t(most));
    for (char& c : d) c = char('0' + uint8_t(c) % 10);
    return d;
  };
  text += digits(huge ? 140 : 14);
  if (in.ConsumeBool()) {
    text += '.';
    if (huge) text += std::string(in.ConsumeIntegralInRange(120, 130), '0');
    text += digits(14);
  }
  if (in.ConsumeIntegralInRange(0, 3) == 3) {
    text += in.ConsumeBool() ? 'e' : 'E';
    const int sign = in.ConsumeIntegralInRange(0, 2);
    if (sign > 0) text += sign == 1 ? '+' : '-';
    text += std::to_string(in.ConsumeIntegralInRange(0, 140));
  }
  text += std::string(in.ConsumeIntegralInRange(0, 2), ' ');
  return text;
}

// The segment's 12 key bytes as the key builder leaves them.
std::string encode(const std::string& text) {
  uint8_t bytes[12];
  std::memset(bytes, 0xAA, sizeof bytes);
  const bool negative = encodeNumericField(reinterpret_cast<const uint8_t*>(text.data()),
                                           uint32_t(text.size()), bytes);
  const fuzz::model::NumericKey expected = fuzz::model::numericKey(text);
  const std::string got(reinterpret_cast<const char*>(bytes), 12);
  const std::string want(reinterpret_cast<const char*>(expected.bytes.data()), 12);
  fuzz::check(got == want && negative == expected.negative,
              "'" + fuzz::printable(text) + "' encodes as " + fuzz::printable(got) +
                  (negative ? " (negative)" : "") + ", expected " + fuzz::printable(want) +
                  (expected.negative ? " (negative)" : ""));
  transformSegment(bytes, 12, !negative, false, false);
  return std::string(reinterpret_cast<const char*>(bytes), 12);
}

}  // namespace

void fuzz::testInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string texts[2];
  if (in.ConsumeBool()) {
    texts[0] = makeDecimal(in);
    texts[1] = makeDecimal(in);
  } else {
    texts[0] = in.ConsumeRandomLengthString(300);
    texts[1] = in.ConsumeRemainingBytesAsString();
  }
  fuzz::describeInput("'" + fuzz::printable(texts[0]) + "' and '" + fuzz::printable(texts[1]) +
                      "'");
  const std::string keys[2] = {encode(texts[0]), encode(texts[1])};

  const std::optional<Decimal> a = plainDecimal(texts[0]);
  const std::optional<Decimal> b = plainDecimal(texts[1]);
  if (!a || !b || !inRange(*a) || !inRange(*b)) return;
  const int c = std::memcmp(keys[0].data(), keys[1].data(), 12);
  const int order = c < 0 ? -1 : c > 0 ? 1 : 0;
  int expected = compareValues(*a, *b);
  if (expected == 0 && a->zero()) {
    expected = a->minus == b->minus ? 0 : a->minus ? -1 : 1;
  } else if (expected != 0 && !a->zero() && !b->zero() && a->minus == b->minus) {
    const Significant sa = significant(*a);
    const Significant sb = significant(*b);
    if (sa.exponent == sb.exponent && sa.digits == sb.digits) expected = 0;
  }
  fuzz::check(order == expected,
              "'" + fuzz::printable(texts[0]) + "' and '" + fuzz::printable(texts[1]) +
                  "' order as " + std::to_string(order) + ", expected " + std::to_string(expected));
}
