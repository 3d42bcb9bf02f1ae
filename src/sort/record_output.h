// Writes the records behind the entries of the final merge.
#pragma once

#include <array>
#include <cstdint>

#include "base/progress.h"
#include "base/work_buffers.h"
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
  // The inputs mapped into memory for the final merge (index fileNumber - 1);
  // an input that is not mapped is read through its File.
  std::array<platform::MappedFile, InputSet::kMaxFiles> maps;
  // Where the output reports its steps; set with the key buffers.
  Progress* progress = nullptr;
};

// How many fixed-length records a batch holds: as many as both the records
// (in the input buffer) and their entries (in the batch entry area) fit in
// the work buffers; 1 for terminated records.
uint32_t batchCapacity(uint16_t recordLength, uint16_t entryLength);

// Maps every input at the size pass 1 found, where the system allows it, so
// that the records are fetched from memory; unmapInputs lets them go.
void mapInputs(RecordOutput& output);
void unmapInputs(RecordOutput& output);

// Asks for the first bytes of the entry's record to be brought into the
// cache, where its input is mapped: the final merge asks for the records of
// the entries a few places behind each buffer's head, so that the copy of a
// winner's record seldom waits for memory.
void prefetchRecord(const RecordOutput& output, const uint8_t* entry);

void emitRecord(RecordOutput& output, const uint8_t* entry);
void writeVariableRecord(RecordOutput& output, const uint8_t* entry);
void addToBatch(RecordOutput& output, const uint8_t* entry);
void flushBatch(RecordOutput& output);

}  // namespace kestrel
