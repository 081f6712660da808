#include "recover/record_recovery.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ntfs/attribute.h"
#include "ntfs/file_name.h"
#include "ntfs/mft_map.h"
#include "ntfs/mft_record.h"
#include "ntfs/record_places.h"
#include "recover/content.h"
#include "recover/deleted_records.h"
#include "recover/directory_times.h"
#include "recover/error_text.h"
#include "recover/link_reading.h"
#include "recover/link_recovery.h"
#include "recover/log.h"
#include "recover/output_tree.h"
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
constexpr uint64_t kRootRecord = 5;
constexpr uint32_t kMaxChainDepth = 1024;  // levels of parent directories followed
constexpr uint32_t kSuffixCount = 65536;   // name.0 to name.65535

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
  PlacedDirectory* base;  // where the chain's top lands: the root, or [deleted]
  bool printed;           // the record's line has its pieces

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

// One more name of a file (a hard link) beside the one chosen: its parent
// and the name as the disk gives it.
struct OtherName {
  uint64_t parentRecord;
  uint16_t parentSequence;
  WCHAR name[kNameUnits];
};

struct OtherNames {
  const NameChoice* chosen;
  std::vector<OtherName>* names;
};

bool sameParentAndName(uint64_t parent, const WCHAR* name, uint64_t otherParent,
                       const WCHAR* other) {
  if (parent != otherParent) {
    return false;
  }
  uint32_t i = 0;
  for (; name[i] != 0 && name[i] == other[i]; ++i) {
  }
  return name[i] == other[i];
}

// Keeps one $FILE_NAME value as another name of the file, unless it is the
// name chosen, a name kept already, or a DOS name: that is only the short
// alias of a long name in the same directory, not a name of its own.
void considerOtherName(void* context, const AttributeCursor& attribute) {
  OtherNames& others = *static_cast<OtherNames*>(context);
  ByteView value;
  if (!attribute.residentValue(value) || !holdsWholeName(value) ||
      value.le8(kNameSpaceOffset) == kDosNameSpace) {
    return;
  }
  OtherName other{};
  other.parentRecord = value.le48(kNameParentOffset);
  other.parentSequence = value.le16(kNameParentSequenceOffset);
  uint32_t length = value.le8(kNameLengthOffset);
  uint32_t units = 0;
  for (; units < length; ++units) {
    WCHAR unit = static_cast<WCHAR>(value.le16(kNameTextOffset + 2 * units));
    if (unit == 0) {
      break;
    }
    other.name[units] = unit;
  }
  other.name[units] = 0;
  if (units == 0 || sameName(other.name, ".") ||
      sameParentAndName(others.chosen->parentRecord, others.chosen->name, other.parentRecord,
                        other.name)) {
    return;
  }
  for (const OtherName& kept : *others.names) {
    if (sameParentAndName(kept.parentRecord, kept.name, other.parentRecord, other.name)) {
      return;
    }
  }
  try {
    others.names->push_back(other);
  } catch (const std::bad_alloc&) {
    // Short of memory: the names gathered so far stand.
  }
}

// Every name of a file record but the one chosen (and DOS aliases), those
// its attribute list leads to included, in the order the record gives them.
// Called while `choice` still holds the name as the disk gives it.
void gatherOtherNames(const MftRecord& record, HANDLE drive, const NameChoice& choice,
                      std::vector<OtherName>& names) {
  OtherNames others{&choice, &names};
  visitAttributes(record, kAttributeFileName, drive, considerOtherName, &others);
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

void printPiece(const WCHAR* name) {
  printf("\\");
  writeLogName(name);
}

// The pieces of `directory`'s path on the record's line: below [deleted],
// behind "[deleted]", for a deleted record's chain.
void printPath(ParentChain& chain, const PlacedDirectory* directory) {
  if (chain.live != nullptr) {
    printf("[deleted]");
  }
  printPlacedPath(directory, chain.base);
  chain.printed = true;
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

// In a run that goes on from a sector (--from): true when an earlier run
// made this file in `directory`, as `name` or as one of the names with a
// suffix that a collision gave it: a file there with as many bytes as the
// copy would write and the record's modification time (to 2 seconds, what
// FAT keeps). `name` then holds that name; the content's sectors are
// recorded as copied either way. A record whose copy gives the file up at
// once left an empty file without its times: an empty file of the name
// stands for it, and `*givenUp` tells so.
bool madeBefore(Partition& partition, const MftRecord& record, HANDLE drive,
                const OutputDirectory* directory, uint64_t lastWrite, WCHAR* name, bool* givenUp) {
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
    if (!existingFileStamp(directory, candidate, &size, &stamp)) {
      return false;  // the names an earlier run made end at the first free one
    }
    uint64_t apart = stamp > lastWrite ? stamp - lastWrite : lastWrite - stamp;
    if (hasData ? size == length && apart < kTwoSeconds : size == 0) {
      memcpy(name, candidate, sizeof candidate);
      return true;
    }
    if (counter == kSuffixCount || !suffixedName(base, counter, candidate)) {
      return false;
    }
  }
  return false;
}

// Keeps the times of a directory placed for the end of the run, when its
// entries are all there; sets them at once when the list is full.
void noteDirectory(Partition& partition, OutputTree& tree, PlacedDirectory* placed,
                   const NameChoice& choice) {
  if (partition.directoryTimes == nullptr || placed == nullptr) {
    return;
  }
  DWORD reason = GetLastError();
  uint32_t depth = 0;
  for (PlacedDirectory* level = placed; level != nullptr && depth <= kMaxChainDepth;
       level = placedParent(level)) {
    ++depth;
  }
  DirectoryStamp stamp{placed, depth, fileTimeOf(choice.creation), fileTimeOf(choice.lastAccess),
                       fileTimeOf(choice.lastWrite)};
  if (!noteDirectoryTimes(*partition.directoryTimes, stamp)) {
    setPlacedDirectoryTimes(&tree, stamp);
  }
  SetLastError(reason);
}

// The link the leaf's record is, when it is one; null otherwise.
std::unique_ptr<FoundLink> readLink(const MftRecord& record, HANDLE drive, uint32_t attributes) {
  // Most records can be told at a glance: no reparse point, no list that
  // could lead to one, and no system bit for an Interix link.
  if ((attributes & FILE_ATTRIBUTE_SYSTEM) == 0 &&
      findInRecord(record.view(), kAttributeReparsePoint) == 0 &&
      findInRecord(record.view(), kAttributeList) == 0) {
    return std::unique_ptr<FoundLink>();
  }
  std::unique_ptr<FoundLink> link(new (std::nothrow) FoundLink);
  if (link != nullptr && !findLink(record, drive, attributes, *link)) {
    link.reset();
  }
  return link;
}

// The named streams of a directory the run made, written at its own record
// and before its attribute bits (a read-only bit could stand in their way);
// `setAttributes` when they are still to be set. 0 when the run must stop.
int finishNewDirectory(Partition& partition, const MftRecord& record, HANDLE drive,
                       OutputTree& tree, PlacedDirectory* directory, uint32_t attributes,
                       bool setAttributes, bool streams, LiveClusters* live) {
  OutputDirectory* parent = openPlacedDirectory(tree, placedParent(directory));
  if (parent == nullptr ||
      (streams && !recoverNamedStreams(partition, record, drive, parent, nullptr,
                                       placedName(directory), live))) {
    return 0;
  }
  OutputDirectory* own = setAttributes ? openPlacedDirectory(tree, directory) : nullptr;
  if (own != nullptr) {
    setOutputDirectoryAttributes(own, attributes);
  }
  SetLastError(ERROR_SUCCESS);
  return 1;
}

// Places the directory of a level in `parent`; on return `placed` is where
// its entries go: the directory, or `parent` when it was given up. A
// directory made for an ancestor gets its bits at once, its streams when
// its own record comes; the leaf, the record the scan found, prints its
// line.
int recoverDirectory(Partition& partition, const MftRecord& record, HANDLE drive, OutputTree& tree,
                     ParentChain& chain, PlacedDirectory* parent, uint64_t sector,
                     NameChoice& choice, bool leaf, bool inUse, PlacedDirectory*& placed) {
  bool created = false;
  Placement outcome =
      placeDirectory(tree, parent, sector, choice.name, kNameUnits, placed, created);
  if (leaf && outcome != Placement::Made) {
    printPath(chain, parent);
    printPiece(choice.name);
    printErrorTail();
  }
  if (outcome == Placement::Stop) {
    return 0;
  }
  if (outcome == Placement::GivenUp) {
    if (leaf) {
      ++runCounts().givenUp;  // a name the output refuses, or no suffix left
    } else {
      SetLastError(ERROR_SUCCESS);
    }
    return 1;
  }
  if (created) {
    ++runCounts().directories;
  }
  noteDirectory(partition, tree, placed, choice);
  if (!leaf) {
    OutputDirectory* own = created ? openPlacedDirectory(tree, placed) : nullptr;
    if (own != nullptr) {
      setOutputDirectoryAttributes(own, choice.attributes);
    }
    SetLastError(ERROR_SUCCESS);
    return 1;
  }
  printPath(chain, placed);
  if (created) {
    // Under [deleted] only a deleted directory's streams: a live one's are in
    // the live tree.
    return finishNewDirectory(partition, record, drive, tree, placed, choice.attributes, true,
                              chain.live == nullptr || !inUse, chain.live);
  }
  SetLastError(ERROR_SUCCESS);
  return 1;
}

// `made` tells whether the file is there, as far as its content was had.
int recoverFile(Partition& partition, const MftRecord& record, HANDLE drive, OutputTree& tree,
                ParentChain& chain, PlacedDirectory* parent, NameChoice& choice, bool& made) {
  bool givenUp = false;
  // A deleted file is not looked for: that would record its content as
  // copied.
  if (partition.resuming && chain.live == nullptr) {
    OutputDirectory* directory = openPlacedDirectory(tree, parent);
    if (directory == nullptr) {
      return 0;
    }
    if (madeBefore(partition, record, drive, directory, choice.lastWrite, choice.name, &givenUp)) {
      // The line the earlier run wrote for it.
      made = true;
      printPath(chain, parent);
      printPiece(choice.name);
      SetLastError(givenUp ? ERROR_NTFS_INVALID : ERROR_SUCCESS);
      printErrorTail();
      if (!givenUp) {
        countRecoveredFile();
      }
      SetLastError(ERROR_SUCCESS);
      return 1;
    }
  }
  HANDLE file = INVALID_HANDLE_VALUE;
  Placement outcome = placeFile(tree, parent, choice.name, kNameUnits, file);
  made = outcome == Placement::Made;
  printPath(chain, parent);
  printPiece(choice.name);
  if (outcome != Placement::Made) {
    printErrorTail();
    if (outcome == Placement::GivenUp) {
      ++runCounts().givenUp;  // a name the output refuses, or no suffix left
    }
    return outcome == Placement::Stop ? 0 : 1;
  }
  ContentOutcome content = extractContent(partition, record, drive, file, chain.live);
  if (content == ContentOutcome::Stop && GetLastError() == kRunInterrupted) {
    // Ended at once: the file being written is not left half made.
    CloseHandle(file);
    OutputDirectory* directory = openPlacedDirectory(tree, parent);
    if (directory != nullptr) {
      removeOutputFile(directory, choice.name);
    }
    printf(" (interrupted, removed)");
    SetLastError(kRunInterrupted);
    return 0;
  }
  if (content != ContentOutcome::Done) {
    closeKeepingReason(file);
    printErrorTail();
    countGivenUp();
    return content == ContentOutcome::Stop ? 0 : 1;
  }
  // Writing a stream counts as writing the file: the times come after.
  OutputDirectory* where = openPlacedDirectory(tree, parent);
  if (where == nullptr ||
      !recoverNamedStreams(partition, record, drive, where, file, choice.name, chain.live)) {
    closeKeepingReason(file);
    return 0;
  }
  FILETIME creation = fileTimeOf(choice.creation);
  FILETIME lastAccess = fileTimeOf(choice.lastAccess);
  FILETIME lastWrite = fileTimeOf(choice.lastWrite);
  SetFileTime(file, &creation, &lastAccess, &lastWrite);
  setOutputFileAttributes(file, choice.attributes);
  CloseHandle(file);
  if (contentOffVolume(record, drive)) {
    printf(" (content not on this volume)");
  }
  countRecoveredFile();
  SetLastError(ERROR_SUCCESS);
  return 1;
}

int recoverLevel(Partition& partition, uint64_t sector, HANDLE drive, ParentChain& chain,
                 OutputTree& tree, bool leaf, uint16_t referenceSequence, PlacedDirectory*& placed);

// In a run that goes on from a sector (--from): true when an earlier run
// made `name` in `parent` as one more name of the file `existing` of the open
// `existingParent`: a file there of the same size and last-write time.
bool madeBeforeUnder(OutputTree& tree, const OutputDirectory* existingParent, const WCHAR* existing,
                     PlacedDirectory* parent, const WCHAR* name) {
  uint64_t size = 0;
  uint64_t stamp = 0;
  if (existingParent == nullptr || !existingFileStamp(existingParent, existing, &size, &stamp)) {
    return false;
  }
  OutputDirectory* directory = openPlacedDirectory(tree, parent);
  uint64_t otherSize = 0;
  uint64_t otherStamp = 0;
  return directory != nullptr && existingFileStamp(directory, name, &otherSize, &otherStamp) &&
         otherSize == size && otherStamp == stamp;
}

// One more name of the file of the record at `sector`, made as `existing`
// in the open `existingParent` (null when that can't be opened): the name's
// parent chain is placed like any record's, and the name made a hard link
// of the file, or where the output holds none a copy. Prints the name's
// line, the reason of the file's own line (`reason`) behind it.
int recoverOtherName(Partition& partition, const MftRecord& record, HANDLE drive, OutputTree& tree,
                     uint64_t sector, uint64_t parentSector, const OutputDirectory* existingParent,
                     const NameChoice& choice, DWORD reason, OtherName& other, ParentChain& chain) {
  chain.depth = 0;
  chain.live = nullptr;
  chain.base = nullptr;
  chain.printed = false;
  chain.sectors[chain.depth++] = sector;
  PlacedDirectory* parent = nullptr;
  if (!chain.holds(parentSector) && recoverLevel(partition, parentSector, drive, chain, tree, false,
                                                 other.parentSequence, parent) == 0) {
    return 0;
  }
  makeSafeName(other.name, kNameUnits);
  if (partition.resuming &&
      madeBeforeUnder(tree, existingParent, choice.name, parent, other.name)) {
    printPath(chain, parent);
    printPiece(other.name);
    SetLastError(reason);
    printErrorTail();
    return 1;
  }
  WCHAR asked[kNameUnits];
  memcpy(asked, other.name, sizeof asked);
  Placement outcome = existingParent != nullptr ? placeLink(tree, existingParent, choice.name,
                                                            parent, other.name, kNameUnits)
                                                : giveUpEntry(GetLastError());
  if (outcome != Placement::GivenUp) {
    printPath(chain, parent);
    printPiece(other.name);
    if (outcome == Placement::Stop) {
      printErrorTail();
      return 0;
    }
    SetLastError(reason);
    printErrorTail();
    return 1;
  }
  // No link here (a file system without them, a file with as many as it
  // holds): the file is written once more under this name.
  std::unique_ptr<NameChoice> copy(new (std::nothrow) NameChoice(choice));
  if (copy == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  memcpy(copy->name, asked, sizeof asked);
  bool made = false;
  return recoverFile(partition, record, drive, tree, chain, parent, *copy, made);
}

// The other names of a file whose record was recovered under one (`choice`,
// placed in `parent`), each on a line of its own.
int recoverOtherNames(Partition& partition, const MftRecord& record, HANDLE drive, OutputTree& tree,
                      uint64_t sector, PlacedDirectory* parent, const NameChoice& choice,
                      std::vector<OtherName>& others) {
  DWORD reason = GetLastError();
  std::unique_ptr<ParentChain> chain(new (std::nothrow) ParentChain);
  if (chain == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  OutputDirectory* existingParent = openPlacedApart(tree, parent);
  int goOn = 1;
  for (OtherName& other : others) {
    uint64_t parentSector = placeRecord(partition, other.parentRecord, other.parentSequence);
    if (parentSector == sector) {
      continue;  // a name of the file in itself
    }
    endLogLine();
    if (logFailed()) {
      break;  // the scan ends the run, as after any line
    }
    goOn = recoverOtherName(partition, record, drive, tree, sector, parentSector, existingParent,
                            choice, reason, other, *chain);
    if (goOn == 0) {
      break;
    }
  }
  DWORD last = GetLastError();
  if (existingParent != nullptr) {
    closePlacedApart(tree, existingParent);
  }
  SetLastError(goOn == 0 ? last : reason);
  return goOn;
}

// One level of a record's chain: the record the scan found (`leaf`), or one
// of its ancestors. For an ancestor, `placed` is on return the directory in
// which the level below goes: its own directory, or the root where the
// chain is cut (a record passed over, not a directory, a loop, the depth
// bound). A directory placed before is taken as it was, without its record
// or the levels above it being read again.
// Whether the record loaded at a level of the chain stands in it: for the
// live tree a record in use; for a deleted record's chain the record itself
// when not in use, and a parent when classifyParent finds it the parent.
enum class LevelFit { Passed, Taken, Lost };

LevelFit fitLevel(const ParentChain& chain, const MftRecord& record, bool leaf,
                  uint16_t referenceSequence) {
  uint16_t flags = record.flags();
  bool inUse = (flags & kRecordInUse) != 0;
  if (chain.live == nullptr) {
    return inUse ? LevelFit::Taken : LevelFit::Passed;
  }
  if (leaf) {
    return inUse ? LevelFit::Passed : LevelFit::Taken;
  }
  return classifyParent(flags, record.sequence(), referenceSequence) == ParentState::Lost
             ? LevelFit::Lost
             : LevelFit::Taken;
}

// A deleted entry whose parent can't be told: the levels below land in
// [lost], inside [deleted]. 0 when the run must stop.
int placeLost(OutputTree& tree, ParentChain& chain, PlacedDirectory*& placed) {
  Placement outcome = placeNamedDirectory(tree, chain.base, kLostDirectory, placed);
  if (outcome == Placement::Stop) {
    return 0;
  }
  if (outcome != Placement::Made) {
    placed = chain.base;
  }
  SetLastError(ERROR_SUCCESS);
  return 1;
}

// One level of a record's chain: the record the scan found (`leaf`), or one
// of its ancestors. For an ancestor, `placed` is on return the directory in
// which the level below goes: its own directory, or the chain's base (the
// root, or [deleted]) where the chain is cut (a record passed over, not a
// directory, a loop, the depth bound), or [deleted]/[lost] for a deleted
// record's parent that can't be told. A directory placed before is taken
// as it was, without the levels above it being read again.
int recoverLevel(Partition& partition, uint64_t sector, HANDLE drive, ParentChain& chain,
                 OutputTree& tree, bool leaf, uint16_t referenceSequence,
                 PlacedDirectory*& placed) {
  placed = chain.base;
  RecordPlacement before{};
  if (!leaf && chain.live == nullptr && placedRecord(tree, sector, before)) {
    placed = before.placed;
    SetLastError(ERROR_SUCCESS);
    return 1;
  }
  // A parent of a deleted record that can't be had: the levels below are lost.
  bool parentOfDeleted = chain.live != nullptr && !leaf;
  MftRecord record(partition);
  if (!record.loadRecord(sector, drive)) {
    return parentOfDeleted ? placeLost(tree, chain, placed) : 1;
  }
  uint16_t flags = record.flags();
  LevelFit fit = fitLevel(chain, record, leaf, referenceSequence);
  if (fit != LevelFit::Taken) {
    SetLastError(ERROR_SUCCESS);
    return fit == LevelFit::Lost ? placeLost(tree, chain, placed) : 1;
  }
  if (parentOfDeleted && placedRecord(tree, sector, before)) {
    placed = before.placed;
    SetLastError(ERROR_SUCCESS);
    return 1;
  }
  // An extension record holds attributes of its base record, which reaches
  // them through its attribute list; record 0 (or a copy of it) is the MFT
  // itself, whatever its name says.
  if (record.view().le64(kBaseReferenceOffset) != 0 || isRecordZero(partition, record)) {
    SetLastError(ERROR_SUCCESS);
    return parentOfDeleted ? placeLost(tree, chain, placed) : 1;
  }
  std::unique_ptr<NameChoice> choice(new (std::nothrow) NameChoice{});
  if (choice == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (!chooseName(record, drive, *choice)) {
    SetLastError(ERROR_SUCCESS);
    return parentOfDeleted ? placeLost(tree, chain, placed) : 1;
  }
  if (choice->name[0] == 0) {
    if (parentOfDeleted) {
      return placeLost(tree, chain, placed);
    }
    SetLastError(ERROR_NTFS_INVALID);
    return 1;
  }
  bool directory = (flags & kRecordIsDirectory) != 0;
  if (!leaf && !directory) {
    // A parent that is no directory (its record reused by a file) holds
    // nothing: the chain is cut here, and the file is left to its own record.
    SetLastError(ERROR_SUCCESS);
    return parentOfDeleted ? placeLost(tree, chain, placed) : 1;
  }
  choice->parentSector = placeRecord(partition, choice->parentRecord, choice->parentSequence);
  if (choice->parentSector == sector || sameName(choice->name, ".")) {
    SetLastError(ERROR_SUCCESS);
    return 1;
  }
  bool inUse = (flags & kRecordInUse) != 0;
  if (leaf && directory && placedRecord(tree, sector, before)) {
    // Placed already as an ancestor of an earlier record.
    placed = before.placed;
    printPath(chain, placed);
    if (before.outcome == Placement::Made) {
      return before.created ? finishNewDirectory(partition, record, drive, tree, placed, 0, false,
                                                 chain.live == nullptr || !inUse, chain.live)
                            : (SetLastError(ERROR_SUCCESS), 1);
    }
    makeSafeName(choice->name, kNameUnits);
    printPiece(choice->name);
    SetLastError(before.reason);
    printErrorTail();
    return 1;
  }
  takeStandardInformation(record, drive, *choice);
  // A link is read before the record can be let go.
  std::unique_ptr<FoundLink> link =
      leaf ? readLink(record, drive, choice->attributes) : std::unique_ptr<FoundLink>();
  // A directory needs nothing more of its record unless it has streams: a
  // $DATA (a directory's is always named) or a list that may name one.
  if (directory && findInRecord(record.view(), kAttributeData) == 0 &&
      findInRecord(record.view(), kAttributeList) == 0) {
    record.release();
  }
  // A parent already on the chain, or one beyond any real depth, is taken
  // as a record passed over: this level lands where the levels above reach.
  chain.sectors[chain.depth++] = sector;
  PlacedDirectory* parent = chain.base;
  bool cut = chain.holds(choice->parentSector) || chain.depth >= kMaxChainDepth;
  if (chain.live != nullptr && (cut || choice->parentRecord == kRootRecord)) {
    // Under [deleted] the root is the root whatever its record holds now,
    // and a chain that loops or has no end tells no path.
    if (cut && placeLost(tree, chain, parent) == 0) {
      return 0;
    }
  } else if (!cut && recoverLevel(partition, choice->parentSector, drive, chain, tree, false,
                                  choice->parentSequence, parent) == 0) {
    return 0;
  }
  // A file's other names (hard links), gathered while its name is still the
  // disk's.
  std::vector<OtherName> others;
  if (leaf && !directory && chain.live == nullptr) {
    gatherOtherNames(record, drive, *choice, others);
  }
  makeSafeName(choice->name, kNameUnits);
  if (link != nullptr) {
    LinkTimes times{fileTimeOf(choice->creation), fileTimeOf(choice->lastAccess),
                    fileTimeOf(choice->lastWrite), choice->attributes};
    return recoverLink(tree, parent, choice->name, kNameUnits, directory, *link, times,
                       partition.resuming);
  }
  if (directory) {
    return recoverDirectory(partition, record, drive, tree, chain, parent, sector, *choice, leaf,
                            inUse, placed);
  }
  bool made = false;
  int goOn = recoverFile(partition, record, drive, tree, chain, parent, *choice, made);
  if (goOn == 0 || !made || others.empty()) {
    return goOn;
  }
  return recoverOtherNames(partition, record, drive, tree, sector, parent, *choice, others);
}

}  // namespace

int recoverRecord(Partition& partition, uint64_t sector, HANDLE drive, OutputTree& tree) {
  std::unique_ptr<ParentChain> chain(new (std::nothrow) ParentChain);
  if (chain == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  chain->depth = 0;
  chain->live = nullptr;
  chain->base = nullptr;
  chain->printed = false;
  PlacedDirectory* placed = nullptr;
  return recoverLevel(partition, sector, drive, *chain, tree, true, 0, placed);
}

int recoverDeletedRecord(Partition& partition, uint64_t sector, HANDLE drive, LiveClusters& live,
                         OutputTree& tree) {
  std::unique_ptr<ParentChain> chain(new (std::nothrow) ParentChain);
  if (chain == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  chain->depth = 0;
  chain->live = &live;
  chain->printed = false;
  // The output can't hold the deleted tree: its reason stops the run.
  if (placeNamedDirectory(tree, nullptr, kDeletedDirectory, chain->base) != Placement::Made) {
    return 0;
  }
  PlacedDirectory* placed = nullptr;
  int goOn = recoverLevel(partition, sector, drive, *chain, tree, true, 0, placed);
  if (chain->printed) {
    endLogLine();
  }
  return goOn;
}
