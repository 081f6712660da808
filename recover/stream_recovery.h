// The named streams of a recovered file or directory.
#pragma once

#include "platform/platform.h"

struct Partition;
struct MftRecord;
struct LiveClusters;

// Writes every named $DATA stream of the record's file or directory (the
// entry `name` of the output directory `parent`, `file` its open handle or
// null for a directory) through createStream, each as extractContent writes a file's
// content. WofCompressedData is left out when the file was decompressed
// from it, and so are the "$" streams of NTFS's "$" files (its metadata). The line gets, for each
// stream:
//   " (stream NAME as BESIDE)"  its bytes went to the file BESIDE next to the entry;
//   " (stream NAME: reason)"    it was given up there, keeping what was written;
//   " (stream NAME: Entire stream not written)"  its runs ended early.
// Returns false when the run must stop (a write that stops the run, memory
// run out), the reason in the last-error value and on the line. With `live`
// (a deleted record's), each stream is copied as extractContent copies a
// deleted file's content.
bool recoverNamedStreams(Partition& partition, const MftRecord& record, HANDLE drive,
                         const OutputDirectory* parent, HANDLE file, const WCHAR* name,
                         LiveClusters* live = nullptr);
