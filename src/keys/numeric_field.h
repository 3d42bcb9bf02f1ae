// The 12-byte encoding of a delimited field sorted by numeric value.
#pragma once

#include <cstdint>

namespace kestrel {

// Writes the 12 bytes for `text` (not yet complemented) and returns whether
// the value is negative (its bytes are then complemented by the builder).
bool encodeNumericField(const uint8_t* text, uint32_t length, uint8_t* out);

}  // namespace kestrel
