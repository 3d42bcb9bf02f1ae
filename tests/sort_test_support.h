// Key entries for the tests of the sort: built and read byte by byte, so that
// the tests do not lean on the code they check.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::test {

// key bytes | fileNumber | recordPosition (MSB first) | lengthOrSlot (LSB first)
inline std::string makeEntry(std::string_view key, uint8_t fileNumber, uint32_t position,
                             uint16_t lengthOrSlot = 0) {
  std::string entry(key);
  entry += char(fileNumber);
  for (int shift = 24; shift >= 0; shift -= 8) entry += char((position >> shift) & 0xFF);
  entry += char(lengthOrSlot & 0xFF);
  entry += char(lengthOrSlot >> 8);
  return entry;
}

inline uint8_t entryFile(std::string_view entry) { return uint8_t(entry[entry.size() - 7]); }

inline uint32_t entryPosition(std::string_view entry) {
  uint32_t p = 0;
  for (size_t i = entry.size() - 6; i < entry.size() - 2; ++i) p = p << 8 | uint8_t(entry[i]);
  return p;
}

// Entries back to back, as in a key buffer or a run file.
inline std::string joinEntries(const std::vector<std::string>& entries) {
  std::string block;
  for (const auto& e : entries) block += e;
  return block;
}

inline std::vector<std::string> splitEntries(std::string_view block, size_t entryLength) {
  std::vector<std::string> entries;
  for (size_t at = 0; at + entryLength <= block.size(); at += entryLength) {
    entries.emplace_back(block.substr(at, entryLength));
  }
  return entries;
}

}  // namespace kestrel::test
