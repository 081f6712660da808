#include "recover/stream_recovery.h"

#include <cstdio>
#include <memory>

#include "ntfs/attribute.h"
#include "ntfs/named_streams.h"
#include "recover/content.h"
#include "recover/error_text.h"
#include "recover/wof_content.h"

namespace {

constexpr uint32_t kBesideUnits = 2 * (kMaxAttributeNameUnits + 1) + 2;

bool isWofStream(const WCHAR* name) {
  const char* wof = "WofCompressedData";
  uint32_t i = 0;
  for (; wof[i] != 0; ++i) {
    if (name[i] != static_cast<WCHAR>(wof[i])) {
      return false;
    }
  }
  return name[i] == 0;
}

// Failures that leave the output unable to take anything more: the run
// stops. Others (a name the output refuses, a stream beside that exists
// already) give up only the stream.
bool stopsTheRun(DWORD reason) {
  return reason == ERROR_DISK_FULL || reason == ERROR_WRITE_PROTECT ||
         reason == ERROR_NOT_ENOUGH_MEMORY || reason == ERROR_WRITE_FAULT ||
         reason == ERROR_NOT_READY;
}

void printStream(const WCHAR* stream) {
  printf(" (stream ");
  writeWideText(stream);
}

void printStreamFailure(const WCHAR* stream) {
  printStream(stream);
  printf(": ");
  printLastError();
  fputc(')', stdout);
}

}  // namespace

bool recoverNamedStreams(Partition& partition, const MftRecord& record, HANDLE drive,
                         const OutputDirectory* parent, HANDLE file, const WCHAR* name,
                         LiveClusters* live) {
  uint32_t algorithm = 0;
  bool decompressed = wofCompressed(record, drive, algorithm) && algorithm <= kWofXpress16k;
  // NTFS's own files ($BadClus, $Secure, $UpCase, $Extend\$UsnJrnl) keep
  // their tables in streams named with a "$" too: volume metadata, not
  // content; a $BadClus:$Bad is as large as the volume.
  bool metadata = name[0] == WIDE('$');
  NamedStreamWalk walk(record, drive);
  for (std::unique_ptr<AttributeCursor> data = walk.next(); data != nullptr; data = walk.next()) {
    WCHAR stream[kMaxAttributeNameUnits + 1];
    if (copyAttributeName(data->header(), stream, kMaxAttributeNameUnits + 1) == 0 ||
        (decompressed && isWofStream(stream)) || (metadata && stream[0] == WIDE('$'))) {
      continue;
    }
    StreamPlace place = StreamPlace::Stream;
    WCHAR beside[kBesideUnits];
    beside[0] = 0;
    HANDLE out = createStream(parent, file, name, stream, place, beside, kBesideUnits);
    if (out == INVALID_HANDLE_VALUE) {
      DWORD failure = GetLastError();
      printStreamFailure(stream);
      if (stopsTheRun(failure)) {
        SetLastError(failure);
        return false;
      }
      continue;
    }
    bool complete = true;
    ContentOutcome outcome = copyStream(partition, record, *data, drive, out, complete, live);
    DWORD reason = GetLastError();
    if (outcome == ContentOutcome::Stop) {
      CloseHandle(out);
      SetLastError(reason);
      printStreamFailure(stream);
      return false;
    }
    // What was written is kept, as for a file given up.
    BOOL stored = closeStream(out, place, beside, kBesideUnits);
    if (!stored) {
      DWORD failure = GetLastError();
      printStreamFailure(stream);
      if (stopsTheRun(failure)) {
        SetLastError(failure);
        return false;
      }
      continue;
    }
    if (place == StreamPlace::Beside) {
      printStream(stream);
      printf(" as ");
      writeWideText(beside);
      fputc(')', stdout);
    }
    if (outcome == ContentOutcome::Abandoned) {
      SetLastError(reason);
      printStreamFailure(stream);
    } else if (!complete) {
      printStream(stream);
      printf(": Entire stream not written)");
    }
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}
