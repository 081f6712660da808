// Run-list (mapping pairs) decoding of non-resident attributes.
#pragma once

#include <cstdint>
#include <memory>

struct AttributeCursor;

// One further run list of the same stream, in another record's buffer.
struct RunSegment {
  uint8_t* data;     // that record's buffer, one reference held
  uint32_t size;     // bytes of that buffer up to the end of the attribute
  uint32_t runList;  // offset of the run list's first header byte
};

// Walks the runs of one run list, and on through the run lists of the
// stream's further extents when they have been appended. Holds its own
// reference to every record buffer it reads, so it outlives the cursors it
// was made from.
struct RunReader {
  uint64_t lcn = 0;        // first logical cluster of the current run; kept over sparse runs
  uint64_t runLength = 0;  // clusters of the current run
  bool sparse = false;     // the current run has no clusters on the disk
  uint8_t* data;           // the record buffer, one reference held
  uint32_t size;           // bytes of that buffer up to the end of the attribute
  uint32_t runList;        // offset of the run list's first header byte
  uint32_t position;       // offset of the next byte to decode
  bool started = false;    // firstRun has been called
  RunSegment* segments = nullptr;  // the stream's further run lists, in its order
  uint32_t segmentCount = 0;
  uint32_t segment = 0;    // how many of them the walk has entered

  // A reader over the run list at `runListOffset` of the first `blockSize`
  // bytes of `block`, adding a reference; no run is current until firstRun.
  RunReader(uint8_t* block, uint32_t blockSize, uint32_t runListOffset);
  RunReader(const RunReader&) = delete;
  RunReader& operator=(const RunReader&) = delete;
  ~RunReader();

  // Starts over at the head of the list and decodes its first run.
  bool firstRun();

  // Decodes one more run into lcn, runLength and sparse. At the end marker
  // of a list the walk goes on with the next appended one, whose cluster
  // numbers count from 0 again. False at the end marker of the last list, at
  // a header with a length field of 0 or more than 8 bytes or an offset field
  // of more than 8, and at a run that reaches past its attribute; the fields
  // then keep the run decoded before.
  bool nextRun();

  // Appends the run list of the cursor's attribute, the stream's next
  // extent. False when no memory is left or the limit of extents is reached.
  bool appendSegment(const AttributeCursor& cursor);

  // nextRun's decoding of one run at `position` of the list being walked.
  bool decodeHere();
};

// A reader over the run list of the cursor's (non-resident) attribute, which
// begins at the offset at 0x20 of its header; null when no memory is left.
std::unique_ptr<RunReader> createRunReader(const AttributeCursor& cursor);
