// Writes the records behind the entries of the final merge.
#pragma once

#include <array>
#include <cstdint>

#include "app/work_buffers.h"
#include "cmdline/input_set.h"
#include "cmdline/record_format.h"
#include "keys/key_entry.h"
#include "platform/files.h"
#include "sort/sort_state.h"

namespace kestrel {

// Fixed-length records of the final merge, collected and written in blocks.
struct OutputBatch {
  uint32_t batchCount = 0;
  uint32_t batchCapacity = 1;
};

struct RecordOutput {
  InputSet* inputs = nullptr;
  const RecordFormat* format = nullptr;
  platform::File* outputFile = nullptr;
  WorkBuffers buffers;
  uint16_t entryLength = 0;
  TrailerLayout trailer;
  // The inputs as pass 1 found them (index fileNumber - 1): a record that
  // is no longer there stops the run.
  const std::array<InputExtent, InputSet::kMaxFiles>* extents = nullptr;
  OutputBatch batch;
};

// The smaller of 65535 / recordLength and 65535 / entryLength; 1 for
// terminated records.
uint32_t batchCapacity(uint16_t recordLength, uint16_t entryLength);

void emitRecord(RecordOutput& output, const uint8_t* entry);
void writeVariableRecord(RecordOutput& output, const uint8_t* entry);
void addToBatch(RecordOutput& output, const uint8_t* entry);
void flushBatch(RecordOutput& output);

}  // namespace kestrel
