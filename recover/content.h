// Copying a recovered file's content from its record's $DATA.
#pragma once

#include "platform/platform.h"

struct Partition;
struct MftRecord;
struct AttributeCursor;

// What the content copy tells the record recovery.
enum class ContentOutcome {
  Done,       // the copy ran to its end, complete or short
  Abandoned,  // the file is given up; the last-error value holds the reason
  Stop,       // the file is given up and the scan must stop; the reason as above
};

struct RunReader;
struct LiveClusters;

// How many clusters of the drive a stream may still claim as its own: its
// allocated size (the u64 at 0x28 of its header) in clusters, never less
// than its data size, used up run by run in the order of the run list. A
// damaged run list that claims more, a run of 2^40 clusters say, can't hide
// the sectors behind the stream's real clusters from the scan.
struct ClusterAllowance {
  uint64_t left;
  bool cutAtMft = false;  // a run claimed sectors that hold the MFT's records
  bool deleted = false;   // a deleted file's stream: its runs are recorded as nothing
};

ClusterAllowance allowanceOf(uint64_t allocatedSize, uint64_t dataSize, uint32_t clusterBytes);

// Records the run's sectors as copied (a run with clusters), as far as the
// allowance goes, and uses the allowance up by the run's length (sparse runs
// too: they hold virtual clusters of the stream all the same). Sectors known
// to hold the MFT's records (the partition's mftSectors) are left out, so
// that a damaged run can't hide the MFT from the scan; the allowance then
// notes the cut. Nothing is recorded for a deleted file's stream.
void recordRun(Partition& partition, const RunReader& run, ClusterAllowance& allowance);

// What a failed write of a file's content means, from the last-error value:
// a refusal that concerns this one file (a size or an offset its file system
// can't hold) gives the file up; any other (a full or read-only disk, an I/O
// error, missing rights) stops the run.
ContentOutcome writeFailureOutcome();

// Writes the stream whose first extent `data` is (an attribute of `record`,
// the file's own record, or of a record its attribute list names) to `out`,
// as extractContent writes a file's content; `complete` is false when the
// runs ended before the valid data length. Prints nothing but " (clusters
// reused)" for a deleted file's stream (`live`, as for extractContent).
ContentOutcome copyStream(Partition& partition, const MftRecord& record,
                          const AttributeCursor& data, HANDLE drive, HANDLE out, bool& complete,
                          LiveClusters* live = nullptr);

// Reads `sectors` sectors of a file's content from absolute `sector` on into
// `buffer` as far as the drive gives them (recover/bad_sectors.h): what
// can't be read is left as zeros and counted in `unreadable`, for the file
// being copied (its line ends "(N sectors unreadable)") and for the run.
// False, with ERROR_SECTOR_NOT_FOUND and the sector noted for the file's
// line, when a sector lies past the drive's end: the stream points outside
// the drive, and the file is given up there. False with kRunInterrupted,
// reading nothing, once the run is to end at once (recover/run_control.h):
// the copy then ends with Stop.
bool readContentSectors(Partition& partition, HANDLE drive, uint64_t sector, uint32_t sectors,
                        uint8_t* buffer, uint64_t& unreadable);

// Writes the content of the record's first $DATA attribute to `file`: a
// resident value in one write, or the runs of a non-resident stream cluster
// by cluster from the drive, sparse runs as zeros, cut at the data size; a
// compressed stream decompressed unit by unit (recover/compressed_content.h),
// an encrypted one copied as its clusters lie. Past the valid data length
// (the initialized size) come zeros, as a hole, and no cluster is read for
// them. Every run with clusters is added to the partition's skipped ranges
// before it is read. Prints " (run overlaps the MFT)" when a run claimed
// the MFT's records, and " (Entire file not written)" when the runs end
// before the valid data length, then " (N sectors unreadable)" and
// " (N units damaged)" for what was written as zeros: the copy goes on over
// clusters that can't be read and units that don't decompress. A file
// compressed by WOF is written decompressed from its WofCompressedData
// stream (recover/wof_content.h). Does not close the file.
//
// With `live` (a deleted file's record): no run is added to the skipped
// ranges, and every cluster that belongs to the live tree (for a compressed
// stream every unit that holds one) is left as a hole rather than copied;
// " (clusters reused)" is then printed. A deleted file compressed by WOF is
// given up (ERROR_NTFS_NOTIMPLEMENTED).
ContentOutcome extractContent(Partition& partition, const MftRecord& record, HANDLE drive,
                              HANDLE file, LiveClusters* live = nullptr);
