#include "recover/record_recovery.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "ntfs/attribute.h"
#include "ntfs/file_name.h"
#include "ntfs/mft_map.h"
#include "ntfs/mft_record.h"
#include "ntfs/record_places.h"
#include "recover/content.h"
#include "recover/deleted_records.h"
#include "recover/error_text.h"
#include "recover/partition.h"
#include "recover/present_entries.h"
#include "recover/progress.h"
#include "recover/run_control.h"
#include "recover/run_counts.h"
#include "recover/stream_recovery.h"

namespace {

// The record header: the base record's reference, 0 in a base record.
constexpr uint32_t kBaseReferenceOffset = 0x20;  // u64

// The parent reference of a $FILE_NAME: its sequence number behind the
// 48-bit record number.
constexpr uint32_t kNameParentSequenceOffset = 0x06;  // u16

constexpr uint64_t kRootRecord = 5;

// $STANDARD_INFORMATION value fields.
constexpr uint32_t kInfoCreationOffset = 0x00;      // u64
constexpr uint32_t kInfoModificationOffset = 0x08;  // u64
constexpr uint32_t kInfoAccessOffset = 0x18;        // u64
constexpr uint32_t kInfoFlagsOffset = 0x20;         // u32
constexpr uint32_t kInfoBytesRead = 0x24;

// The four attribute bits carried over to the recovered entry.
constexpr uint32_t kCarriedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                        FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

constexpr uint32_t kNameUnits = 261;  // 255 units of name, a suffix up to 260, the terminator
constexpr uint32_t kLongestName = 255;
constexpr uint32_t kMaxChainDepth = 1024;  // levels of parent directories followed
constexpr uint32_t kSuffixCount = 65536;

// What one level takes from its record's names and standard information.
struct NameChoice {
  WCHAR name[kNameUnits];
  uint8_t nameSpace;
  uint64_t creation;
  uint64_t lastWrite;
  uint64_t lastAccess;
  uint32_t attributes;
  uint64_t parentRecord;
  uint16_t parentSequence;
  uint64_t parentSector;
};

// The sectors of the records on the way from the record found to the root,
// so that a chain which loops, or grows beyond any real tree, is cut.
struct ParentChain {
  uint64_t sectors[kMaxChainDepth];
  uint32_t depth;
  LiveClusters* live;  // a deleted record's chain, placed under [deleted]; null for the live tree
  bool prefixPrinted;  // "[deleted]" begins the line already

  bool holds(uint64_t sector) const {
    for (uint32_t i = 0; i < depth; ++i) {
      if (sectors[i] == sector) {
        return true;
      }
    }
    return false;
  }
};

bool sameName(const WCHAR* name, const char* ascii) {
  uint32_t i = 0;
  for (; ascii[i] != 0; ++i) {
    if (name[i] != static_cast<WCHAR>(ascii[i])) {
      return false;
    }
  }
  return name[i] == 0;
}

FILETIME fileTimeOf(uint64_t stamp) {
  return FILETIME{static_cast<DWORD>(stamp), static_cast<DWORD>(stamp >> 32)};
}

// Takes the name of one $FILE_NAME value when it is preferred over the one
// taken so far. A value whose fields or name reach past it is passed over.
void considerName(const ByteView& value, NameChoice& choice) {
  if (!holdsWholeName(value)) {
    return;
  }
  uint32_t length = value.le8(kNameLengthOffset);
  uint8_t nameSpace = value.le8(kNameSpaceOffset);
  if (!preferName(choice.nameSpace, nameSpace)) {
    return;
  }
  choice.creation = value.le64(kNameCreationOffset);
  choice.lastWrite = value.le64(kNameModificationOffset);
  choice.lastAccess = value.le64(kNameAccessOffset);
  uint32_t units = 0;
  for (; units < length; ++units) {
    WCHAR unit = static_cast<WCHAR>(value.le16(kNameTextOffset + 2 * units));
    if (unit == 0) {
      break;
    }
    choice.name[units] = unit;
  }
  choice.name[units] = 0;
  choice.attributes |= value.le32(kNameFlagsOffset) & kCarriedAttributes;
  choice.parentRecord = value.le48(kNameParentOffset);
  choice.parentSequence = value.le16(kNameParentSequenceOffset);
  choice.nameSpace = nameSpace;
}

void considerNameOf(void* context, const AttributeCursor& name) {
  ByteView value;
  if (name.residentValue(value)) {
    considerName(value, *static_cast<NameChoice*>(context));
  }
}

// Chooses among the record's names, those its attribute list leads to
// included. False when it has no $FILE_NAME.
bool chooseName(const MftRecord& record, HANDLE drive, NameChoice& choice) {
  return visitAttributes(record, kAttributeFileName, drive, considerNameOf, &choice) != 0;
}

// The times and attribute bits of a file live in its record's resident
// $STANDARD_INFORMATION; those of a $FILE_NAME are a copy from when the name
// was made. Only when the record has no readable one do the name's stand.
void takeStandardInformation(const MftRecord& record, HANDLE drive, NameChoice& choice) {
  std::unique_ptr<AttributeCursor> info =
      findAttribute(record, kAttributeStandardInformation, drive);
  ByteView value;
  if (info == nullptr || info->header().le8(kAttributeNonResidentOffset) != 0 ||
      !info->residentValue(value) || !value.has(0, kInfoBytesRead)) {
    return;
  }
  choice.creation = value.le64(kInfoCreationOffset);
  choice.lastWrite = value.le64(kInfoModificationOffset);
  choice.lastAccess = value.le64(kInfoAccessOffset);
  choice.attributes = value.le32(kInfoFlagsOffset) & kCarriedAttributes;
}

bool isHighSurrogate(WCHAR unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// Puts "base" "." and the decimal counter into `name`. Where that would be
// longer than a name may be, or than the output file system holds, units
// are cut from the end of the base (never half a surrogate pair) so that the
// suffix fits. False when not even one unit of the base is left.
bool suffixedName(const WCHAR* base, uint16_t counter, WCHAR* name) {
  char digits[8];
  int count = snprintf(digits, sizeof digits, ".%u", static_cast<unsigned>(counter));
  uint32_t kept = wideLength(base);
  for (;;) {
    if (kept + static_cast<uint32_t>(count) <= kLongestName) {
      memcpy(name, base, kept * sizeof(WCHAR));
      for (int i = 0; i < count; ++i) {
        name[kept + i] = static_cast<WCHAR>(digits[i]);
      }
      name[kept + count] = 0;
      if (nameFits(name)) {
        return true;
      }
    }
    if (kept <= 1) {
      return false;
    }
    --kept;
    if (kept > 1 && isHighSurrogate(base[kept - 1])) {
      --kept;
    }
  }
}

HANDLE createNewFile(const WCHAR* name) {
  return CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
}

// Creates the file of `name`, or when the name is taken the first free one
// of name.0, name.1, ... (the name shortened where the suffix would not fit
// otherwise). `name` ends up holding the name created, or the last one
// tried.
HANDLE createWithSuffix(WCHAR* name) {
  HANDLE file = createNewFile(name);
  if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
    return file;
  }
  WCHAR base[kNameUnits];
  memcpy(base, name, sizeof base);
  uint16_t counter = 0;
  for (uint32_t tried = 0; tried < kSuffixCount; ++tried) {
    if (!suffixedName(base, counter++, name)) {
      SetLastError(ERROR_FILE_EXISTS);
      return INVALID_HANDLE_VALUE;
    }
    file = createNewFile(name);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
      return file;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);  // every suffix is taken
  return INVALID_HANDLE_VALUE;
}

// In a run that goes on from a sector (--from): true when an earlier run
// made this file, as `name` or as one of the names with a suffix that a
// collision gave it: a file there with as many bytes as the copy would
// write and the record's modification time (to 2 seconds, what FAT keeps).
// `name` then holds that name; the content's sectors are recorded as
// copied either way. A record whose copy gives the file up at once left an
// empty file without its times: an empty file of the name stands for it,
// and `*givenUp` tells so.
bool madeBefore(Partition& partition, const MftRecord& record, HANDLE drive, uint64_t lastWrite,
                WCHAR* name, bool* givenUp) {
  uint64_t length = 0;
  bool hasData = plannedContentLength(partition, record, drive, &length);
  *givenUp = !hasData;
  WCHAR base[kNameUnits];
  memcpy(base, name, sizeof base);
  WCHAR candidate[kNameUnits];
  memcpy(candidate, name, sizeof candidate);
  constexpr uint64_t kTwoSeconds = 20000000;
  for (uint32_t counter = 0; counter <= kSuffixCount; ++counter) {
    uint64_t size = 0;
    uint64_t stamp = 0;
    if (!existingFileStamp(candidate, &size, &stamp)) {
      return false;  // the names an earlier run made end at the first free one
    }
    uint64_t apart = stamp > lastWrite ? stamp - lastWrite : lastWrite - stamp;
    if (hasData ? size == length && apart < kTwoSeconds : size == 0) {
      memcpy(name, candidate, sizeof candidate);
      return true;
    }
    if (counter == kSuffixCount || !suffixedName(base, static_cast<uint16_t>(counter), candidate)) {
      return false;
    }
  }
  return false;
}

void printPiece(ParentChain& chain, const WCHAR* name) {
  if (chain.live != nullptr && !chain.prefixPrinted) {
    printf("[deleted]");
    chain.prefixPrinted = true;
  }
  printf("\\");
  writeWideText(name);
}

// Ends the line of a file whose name has been printed: the reason, when
// there is one, in parentheses.
void printErrorTail() {
  if (GetLastError() != ERROR_SUCCESS) {
    printf(" (");
    printLastError();
    uint64_t& missing = runCounts().fileMissingSector;
    if (missing != 0) {
      printf(": sector %llu", static_cast<unsigned long long>(missing - 1));
      missing = 0;
    }
    fputc(')', stdout);
  }
}

// Closes a file without letting the close disturb the reason waiting in
// the last-error value.
void closeKeepingReason(HANDLE file) {
  DWORD reason = GetLastError();
  CloseHandle(file);
  SetLastError(reason);
}

// Counts a file left as far as its copy got. A record whose data NTFS
// keeps in no $DATA of its own (the system files of $Extend) or in a form
// this program can't read is not counted: its record is handled as far as
// it can be.
void countGivenUp() {
  DWORD reason = GetLastError();
  if (reason != ERROR_NTFS_INVALID && reason != ERROR_NTFS_NOTIMPLEMENTED) {
    ++runCounts().givenUp;
  }
}

// Enters the directory of `name`, made with `attributes` when it is not
// there yet. False when it can be neither entered nor made.
bool enterOrMake(const WCHAR* name, uint32_t attributes) {
  if (SetCurrentDirectoryW(name)) {
    return true;
  }
  if (!CreateDirectoryW(name, nullptr)) {
    return false;
  }
  SetFileAttributesW(name, attributes);
  return SetCurrentDirectoryW(name);
}

// A deleted entry whose parent can't be told: the levels below land in
// [lost], inside [deleted].
int placeLost(ParentChain& chain) {
  enterOrMake(kLostDirectory, 0);
  printPiece(chain, kLostDirectory);
  SetLastError(ERROR_SUCCESS);
  return 1;
}

int recoverDirectory(Partition& partition, const MftRecord& record, HANDLE drive,
                     ParentChain& chain, const NameChoice& choice, bool inUse) {
  bool created = !SetCurrentDirectoryW(choice.name) && CreateDirectoryW(choice.name, nullptr);
  printPiece(chain, choice.name);
  if (created) {
    // A new directory's streams, before a read-only bit could stand in the
    // way; under [deleted] only a deleted one's (a live one's are in the
    // live tree).
    bool streams = chain.live == nullptr || !inUse;
    if (streams &&
        !recoverNamedStreams(partition, record, drive, nullptr, choice.name, chain.live)) {
      return 0;
    }
    SetFileAttributesW(choice.name, choice.attributes);
    SetCurrentDirectoryW(choice.name);
    ++runCounts().directories;
  }
  SetLastError(ERROR_SUCCESS);
  return 1;
}

int recoverFile(Partition& partition, const MftRecord& record, HANDLE drive, ParentChain& chain,
                NameChoice& choice) {
  bool givenUp = false;
  // A deleted file is not looked for: that would record its content as
  // copied.
  if (partition.resuming && chain.live == nullptr &&
      madeBefore(partition, record, drive, choice.lastWrite, choice.name, &givenUp)) {
    // The line the earlier run wrote for it.
    printPiece(chain, choice.name);
    SetLastError(givenUp ? ERROR_NTFS_INVALID : ERROR_SUCCESS);
    printErrorTail();
    if (!givenUp) {
      countRecoveredFile();
    }
    SetLastError(ERROR_SUCCESS);
    return 1;
  }
  HANDLE file = createWithSuffix(choice.name);
  printPiece(chain, choice.name);
  if (file == INVALID_HANDLE_VALUE) {
    printErrorTail();
    return 0;
  }
  ContentOutcome outcome = extractContent(partition, record, drive, file, chain.live);
  if (outcome == ContentOutcome::Stop && GetLastError() == kRunInterrupted) {
    // Ended at once: the file being written is not left half made.
    CloseHandle(file);
    DeleteFileW(choice.name);
    printf(" (interrupted, removed)");
    SetLastError(kRunInterrupted);
    return 0;
  }
  if (outcome != ContentOutcome::Done) {
    closeKeepingReason(file);
    printErrorTail();
    countGivenUp();
    return outcome == ContentOutcome::Stop ? 0 : 1;
  }
  // Writing a stream counts as writing the file: the times come after.
  if (!recoverNamedStreams(partition, record, drive, file, choice.name, chain.live)) {
    closeKeepingReason(file);
    return 0;
  }
  FILETIME creation = fileTimeOf(choice.creation);
  FILETIME lastAccess = fileTimeOf(choice.lastAccess);
  FILETIME lastWrite = fileTimeOf(choice.lastWrite);
  SetFileTime(file, &creation, &lastAccess, &lastWrite);
  CloseHandle(file);
  SetFileAttributesW(choice.name, choice.attributes);
  countRecoveredFile();
  SetLastError(ERROR_SUCCESS);
  return 1;
}

// Whether the record loaded at a level of the chain stands in it: for the
// live tree a record in use; for a deleted record's chain the record itself
// when not in use, and a parent when classifyParent finds it the parent.
enum class LevelFit { Passed, Taken, Lost };

LevelFit fitLevel(const ParentChain& chain, const MftRecord& record, uint16_t referenceSequence) {
  uint16_t flags = record.flags();
  bool inUse = (flags & kRecordInUse) != 0;
  if (chain.live == nullptr) {
    return inUse ? LevelFit::Taken : LevelFit::Passed;
  }
  if (chain.depth == 0) {
    return inUse ? LevelFit::Passed : LevelFit::Taken;
  }
  return classifyParent(flags, record.sequence(), referenceSequence) == ParentState::Lost
             ? LevelFit::Lost
             : LevelFit::Taken;
}

int recoverLevel(Partition& partition, uint64_t sector, HANDLE drive, ParentChain& chain,
                 uint16_t referenceSequence) {
  // A parent of a deleted record that can't be had: the levels below are lost.
  bool parentOfDeleted = chain.live != nullptr && chain.depth > 0;
  MftRecord record(partition);
  if (!record.loadRecord(sector, drive)) {
    return parentOfDeleted ? placeLost(chain) : 1;
  }
  uint16_t flags = record.flags();
  LevelFit fit = fitLevel(chain, record, referenceSequence);
  if (fit != LevelFit::Taken) {
    SetLastError(ERROR_SUCCESS);
    return fit == LevelFit::Lost ? placeLost(chain) : 1;
  }
  // An extension record holds attributes of its base record, which reaches
  // them through its attribute list; record 0 (or a copy of it) is the MFT
  // itself, whatever its name says.
  if (record.view().le64(kBaseReferenceOffset) != 0 || isRecordZero(partition, record)) {
    SetLastError(ERROR_SUCCESS);
    return parentOfDeleted ? placeLost(chain) : 1;
  }
  std::unique_ptr<NameChoice> choice(new (std::nothrow) NameChoice{});
  if (choice == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (!chooseName(record, drive, *choice)) {
    SetLastError(ERROR_SUCCESS);
    return parentOfDeleted ? placeLost(chain) : 1;
  }
  if (choice->name[0] == 0) {
    if (parentOfDeleted) {
      return placeLost(chain);
    }
    SetLastError(ERROR_NTFS_INVALID);
    return 1;
  }
  choice->parentSector = placeRecord(partition, choice->parentRecord, choice->parentSequence);
  if (choice->parentSector == sector || sameName(choice->name, ".")) {
    SetLastError(ERROR_SUCCESS);
    return 1;
  }
  takeStandardInformation(record, drive, *choice);
  bool directory = (flags & kRecordIsDirectory) != 0;
  // A directory needs nothing more of its record unless it has streams: a
  // $DATA (a directory's is always named) or a list that may name one.
  if (directory && findInRecord(record.view(), kAttributeData) == 0 &&
      findInRecord(record.view(), kAttributeList) == 0) {
    record.release();
  }
  // A parent already on the chain, or one beyond any real depth, is taken
  // as a record passed over: this level lands where the levels above reach.
  chain.sectors[chain.depth++] = sector;
  bool cut = chain.holds(choice->parentSector) || chain.depth >= kMaxChainDepth;
  if (chain.live != nullptr && (cut || choice->parentRecord == kRootRecord)) {
    // Under [deleted] the root is the root whatever its record holds now,
    // and a chain that loops or has no end tells no path.
    if (cut && placeLost(chain) == 0) {
      return 0;
    }
  } else if (!cut && recoverLevel(partition, choice->parentSector, drive, chain,
                                  choice->parentSequence) == 0) {
    return 0;
  }
  makeSafeName(choice->name, kNameUnits);
  if (directory) {
    return recoverDirectory(partition, record, drive, chain, *choice, (flags & kRecordInUse) != 0);
  }
  return recoverFile(partition, record, drive, chain, *choice);
}

}  // namespace

int recoverRecord(Partition& partition, uint64_t sector, HANDLE drive) {
  std::unique_ptr<ParentChain> chain(new (std::nothrow) ParentChain);
  if (chain == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  chain->depth = 0;
  chain->live = nullptr;
  chain->prefixPrinted = false;
  return recoverLevel(partition, sector, drive, *chain, 0);
}

int recoverDeletedRecord(Partition& partition, uint64_t sector, HANDLE drive, LiveClusters& live) {
  std::unique_ptr<ParentChain> chain(new (std::nothrow) ParentChain);
  if (chain == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  chain->depth = 0;
  chain->live = &live;
  chain->prefixPrinted = false;
  if (!enterOrMake(kDeletedDirectory, 0)) {
    return 0;  // the output can't hold the deleted tree: its reason stops the run
  }
  int goOn = recoverLevel(partition, sector, drive, *chain, 0);
  if (chain->prefixPrinted) {
    endLogLine();
  }
  return goOn;
}
