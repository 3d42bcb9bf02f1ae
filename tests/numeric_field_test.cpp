#include "keys/numeric_field.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace kestrel {
namespace {

using Bytes = std::array<uint8_t, 12>;

// The bytes as the key holds them: complemented for a negative value.
Bytes keyBytes(const std::string& text) {
  Bytes out;
  // A byte the encoder failed to write would show up as EE, or as 11 after the complement, instead
  // of passing by chance as a zero.
  out.fill(0xEE);
  const bool negative = encodeNumericField(reinterpret_cast<const uint8_t*>(text.data()),
                                           static_cast<uint32_t>(text.size()), out.data());
  if (negative) {
    // All twelve bytes are flipped, the class byte too: the encoder writes FE for a negative
    // value, which becomes 01 and sorts below the 02 of the others. A larger magnitude has a
    // larger exponent, hence a smaller complement, so -100 comes before -42.
    for (uint8_t& b : out) b = static_cast<uint8_t>(~b);
  }
  return out;
}

std::string hex(const Bytes& bytes) {
  std::string s;
  // Room for a blank, two hex digits and the closing zero byte.
  char part[4];
  for (uint8_t b : bytes) {
    std::snprintf(part, sizeof part, "%s%02X", s.empty() ? "" : " ", b);
    s += part;
  }
  return s;
}

struct NumericCase {
  std::vector<std::string> texts;  // texts that encode alike
  // The expected key after the complement. The exponent is 126 plus the number of digits before
  // the point, without leading zeros: 42 gives 128, or 80 in hex. Below 1 it drops by one for each
  // zero after the point, so 0.05 gives 125, or 7D. Zero itself has exponent 00.
  const char* bytes;
};

// In ascending order of the result.
const std::vector<NumericCase> kTable{
    {{"", "   "}, "00 00 30 30 30 30 30 30 30 30 30 30"},
    {{"-100"}, "01 7E CE CF CF CF CF CF CF CF CF CF"},
    {{"-42"}, "01 7F CB CD CF CF CF CF CF CF CF CF"},
    {{"-3.5"}, "01 80 CC CA CF CF CF CF CF CF CF CF"},
    {{"-0.5"}, "01 81 CA CF CF CF CF CF CF CF CF CF"},
    {{"-0", "-"}, "01 FF CF CF CF CF CF CF CF CF CF CF"},
    {{"0", "000", "0.0", "0."}, "02 00 30 30 30 30 30 30 30 30 30 30"},
    {{"0.001"}, "02 7C 31 30 30 30 30 30 30 30 30 30"},
    {{"0.05"}, "02 7D 35 30 30 30 30 30 30 30 30 30"},
    {{".5", "00.5"}, "02 7E 35 30 30 30 30 30 30 30 30 30"},
    {{"5"}, "02 7F 35 30 30 30 30 30 30 30 30 30"},
    {{"+7"}, "02 80 2B 37 30 30 30 30 30 30 30 30"},
    {{"10.05"}, "02 80 31 30 30 35 30 30 30 30 30 30"},
    {{"42"}, "02 80 34 32 30 30 30 30 30 30 30 30"},
    {{"42.5", "  042.50  "}, "02 80 34 32 35 30 30 30 30 30 30 30"},
    {{"100", "100.0"}, "02 81 31 30 30 30 30 30 30 30 30 30"},
    {{"1,000"}, "02 83 31 2C 30 30 30 30 30 30 30 30"},
    {{"12345678901"}, "02 89 31 32 33 34 35 36 37 38 39 30"},
};

TEST(NumericFieldTest, TableOfFieldTexts) {
  for (const NumericCase& row : kTable) {
    for (const std::string& text : row.texts) {
      EXPECT_EQ(hex(keyBytes(text)), row.bytes) << "text '" << text << "'";
    }
  }
  // Comparing neighbours is enough, since the order is transitive, and one text per row stands for
  // the others, which the loop above found to encode alike.
  for (size_t i = 1; i < kTable.size(); ++i) {
    EXPECT_LT(keyBytes(kTable[i - 1].texts[0]), keyBytes(kTable[i].texts[0]))
        << kTable[i - 1].texts[0] << " before " << kTable[i].texts[0];
  }
}

TEST(NumericFieldTest, SignReported) {
  Bytes out;
  EXPECT_TRUE(encodeNumericField(reinterpret_cast<const uint8_t*>("-1"), 2, out.data()));
  EXPECT_FALSE(encodeNumericField(reinterpret_cast<const uint8_t*>("1"), 1, out.data()));
  EXPECT_FALSE(encodeNumericField(nullptr, 0, out.data()));
  // Only blanks are trimmed: a tab stays and counts as a digit.
  EXPECT_EQ(hex(keyBytes("\t5")), "02 80 09 35 30 30 30 30 30 30 30 30");
  // Only the first point is the decimal point.
  EXPECT_EQ(hex(keyBytes("1.2.3")), "02 7F 31 32 2E 33 30 30 30 30 30 30");
  // The zero after the first point is a leading zero and lowers the exponent to 125 (7D); the
  // second point is then the first character kept.
  EXPECT_EQ(hex(keyBytes(".0.5")), "02 7D 2E 35 30 30 30 30 30 30 30 30");
}

TEST(NumericFieldTest, NonDigitsBreakTheOrderAsDocumented) {
  // A plus sign or a comma counts as a digit. +7 gets the exponent of a two-digit number, above
  // 9.9, and its 2B sorts below the 31 that starts 10. 1,000 gets that of five digits, above 9999,
  // and its 2C sorts below the second digit, 30, of 10000.
  EXPECT_LT(keyBytes("9.9"), keyBytes("+7"));
  EXPECT_LT(keyBytes("+7"), keyBytes("10"));
  EXPECT_LT(keyBytes("9999"), keyBytes("1,000"));
  EXPECT_LT(keyBytes("1,000"), keyBytes("10000"));
}

// A field longer than 255 bytes is encoded from its whole text. The exponent
// is one byte, computed modulo 256: values beyond its range wrap around and
// lose their place in the order.
TEST(NumericFieldTest, LongTexts) {
  // Neither the blanks nor, in the next check, the leading zeros count towards the exponent,
  // however many there are.
  EXPECT_EQ(keyBytes(std::string(300, ' ') + "42" + std::string(300, ' ')), keyBytes("42"));
  EXPECT_EQ(keyBytes("-" + std::string(400, '0') + "42"), keyBytes("-42"));

  const std::string big = "9" + std::string(128, '0');   // 129 digits: exponent 255
  const std::string huge = "1" + std::string(130, '0');  // 131 digits: 126 + 131 wraps to 1
  EXPECT_EQ(keyBytes(big)[1], 0xFF);
  EXPECT_EQ(keyBytes(huge)[1], 0x01);
  // The wrapped exponent 01 lies below the 7E of 0.5, so the huge number sorts before it.
  EXPECT_LT(keyBytes(huge), keyBytes("0.5"));

  const std::string tiny = "0." + std::string(127, '0') + "1";  // 126 - 127 wraps to 255
  EXPECT_EQ(keyBytes(tiny)[1], 0xFF);
  EXPECT_GT(keyBytes(tiny), keyBytes("1000"));
}

// A number in exponent form gets the bytes of the same value written as a
// plain decimal, and so sorts among the plain numbers by its value.
TEST(NumericFieldTest, ExponentFormsAreTheirValues) {
  const std::pair<std::string, std::string> same[] = {
      {"1e-05", "0.00001"},
      {"1E-5", ".00001"},
      {"2E+03", "2000"},
      {"2e3", "2000"},
      {"-2.5E+3", "-2500"},
      {"6.02e23", "602" + std::string(21, '0')},
      {"1.5e+20", "15" + std::string(19, '0')},
      {"  12.5e-1 ", "1.25"},
      {"0.0012e3", "1.2"},
      {"1.e2", "100"},
      {".5e1", "5"},
      {"0e5", "0"},
      {"-0.0E-3", "-0"},
      {"00012e-2", "0.12"},
  };
  for (const auto& [exponentForm, plain] : same) {
    EXPECT_EQ(hex(keyBytes(exponentForm)), hex(keyBytes(plain))) << exponentForm;
  }
  // Past what the exponent byte holds: the largest or smallest magnitude of
  // the value's sign.
  EXPECT_EQ(hex(keyBytes("1.8e308")), "02 FF 39 39 39 39 39 39 39 39 39 39");
  EXPECT_EQ(hex(keyBytes("1e-300")), "02 01 31 30 30 30 30 30 30 30 30 30");
  EXPECT_EQ(hex(keyBytes("-1.8E308")), "01 00 C6 C6 C6 C6 C6 C6 C6 C6 C6 C6");
  EXPECT_EQ(keyBytes("1e99999999999999999999"), keyBytes("1.8e308"));
  // Texts that are no number in exponent form keep the bytes they had.
  const std::pair<const char*, const char*> unchanged[] = {
      {"inf", "02 81 69 6E 66 30 30 30 30 30 30 30"},
      {"nan", "02 81 6E 61 6E 30 30 30 30 30 30 30"},
      {"NA", "02 80 4E 41 30 30 30 30 30 30 30 30"},
      {"e5", "02 80 65 35 30 30 30 30 30 30 30 30"},
      {"1e", "02 80 31 65 30 30 30 30 30 30 30 30"},
      {"1e+", "02 81 31 65 2B 30 30 30 30 30 30 30"},
      {"+1e5", "02 82 2B 31 65 35 30 30 30 30 30 30"},
      {"1e5x", "02 82 31 65 35 78 30 30 30 30 30 30"},
      {"1.2.3e4", "02 7F 31 32 2E 33 65 34 30 30 30 30"},
  };
  for (const auto& [text, bytes] : unchanged) EXPECT_EQ(hex(keyBytes(text)), bytes) << text;
}

// Plain decimal numbers that differ within ten significant digits order by
// value, whatever their padding.
TEST(NumericFieldTest, RandomDecimalsOrderByValue) {
  const uint32_t seed = test::testSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  struct Value {
    long long scaled;  // value times 10^4
    std::string text;
  };
  std::vector<Value> values;
  for (int i = 0; i < 2000; ++i) {
    // At most ten digits, because the key holds ten: an eleventh would be cut off and different
    // values could encode alike.
    const int digits = std::uniform_int_distribution<int>(1, 10)(random);
    long long magnitude = 0;
    for (int d = 0; d < digits; ++d) {
      magnitude = magnitude * 10 + std::uniform_int_distribution<int>(0, 9)(random);
    }
    const int decimals = std::uniform_int_distribution<int>(0, std::min(4, digits))(random);
    long long scaled = magnitude;
    // Brings all values to four decimals so that they compare as integers: 425 with one decimal is
    // 42.5 and becomes 425000.
    for (int d = decimals; d < 4; ++d) scaled *= 10;
    // Zero never gets a minus sign: -0 encodes as a negative value and sorts before 0, though both
    // would be scaled to 0.
    const bool negative = random() % 2 == 0 && magnitude != 0;
    std::string text = std::to_string(magnitude);
    if (decimals > 0) {
      text =
          std::string(
              static_cast<size_t>(std::max<int>(0, decimals + 1 - static_cast<int>(text.size()))),
              '0') +
          text;
      // The zeros put in front leave at least one digit before the point: 5 with two decimals
      // becomes 005 and then 0.05.
      text.insert(text.size() - decimals, ".");
    }
    // Up to two extra zeros and, further down, up to two blanks on either side change the text but
    // must not change the key.
    text = std::string(random() % 3, '0') + text;
    if (negative) text = "-" + text;
    text = std::string(random() % 3, ' ') + text + std::string(random() % 3, ' ');
    values.push_back({negative ? -scaled : scaled, text});
  }
  std::sort(values.begin(), values.end(),
            [](const Value& a, const Value& b) { return a.scaled < b.scaled; });
  for (size_t i = 1; i < values.size(); ++i) {
    const Bytes a = keyBytes(values[i - 1].text);
    const Bytes b = keyBytes(values[i].text);
    // Equal values may come from different texts, such as 1.5 and 01.50, and must give the same
    // key, not merely neighbouring ones.
    if (values[i - 1].scaled == values[i].scaled) {
      EXPECT_EQ(a, b) << values[i - 1].text << " and " << values[i].text;
    } else {
      EXPECT_LT(a, b) << values[i - 1].text << " before " << values[i].text;
    }
  }
}

}  // namespace
}  // namespace kestrel
