#include "recover/output_tree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "recover/log.h"

// A run may place a directory for every record of a large volume, so each
// costs little: this struct in a block of many, its name in a shared store
// of names, a slot in the table by name and one in the table by record. The
// rare cases (a directory held open, a name taken, a name asked that is not
// the name placed, a record given up) live in tables of their own.
struct PlacedDirectory {
  PlacedDirectory* parent;  // null: the root
  const WCHAR* name;        // the entry's name in its parent, in the tree's names
  uint32_t number;          // from 1 in the order placed; 0 stands for the root
  uint32_t held;            // its slot among the directories held open, 0: not held
};

namespace {

constexpr uint32_t kSuffixCount = 65536;  // name.0 to name.65535
constexpr uint32_t kLongestName = 255;
// The longest name copied aside while its suffixes are tried: longer than
// any name the output holds, and than the callers' buffers.
constexpr uint32_t kCopiedUnits = 512;

constexpr uint32_t kBlockShift = 12;  // 4096 directories a block
constexpr uint32_t kBlockSize = 1u << kBlockShift;
constexpr uint32_t kNameBlockUnits = 32768;  // 64 KiB a block of names
constexpr uint32_t kMostDirectories = 0x3FFFFFFF;

// A record's placement in 32 bits: its directory's number, and two flags.
constexpr uint32_t kPlacedNumber = 0x3FFFFFFF;
constexpr uint32_t kPlacedGivenUp = 0x40000000;
constexpr uint32_t kPlacedCreated = 0x80000000;

// In the table by name, an entry for the name asked rather than the name
// placed: the rest is its number in the list of such names.
constexpr uint32_t kAskedName = 0x80000000;

// True when `count` items of `size` bytes fit in the address space.
bool fitsInMemory(uint32_t count, size_t size) { return count <= SIZE_MAX / size; }

// A list of plain values, grown in place by doubling, its failures false.
template <typename T>
struct List {
  T* items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;

  ~List() { free(items); }
  bool reserve(uint32_t wanted) {
    if (wanted <= capacity) {
      return true;
    }
    uint32_t grown = capacity != 0 ? capacity : 16;
    while (grown < wanted) {
      if (grown > UINT32_MAX / 2) {
        return false;
      }
      grown *= 2;
    }
    if (!fitsInMemory(grown, sizeof(T))) {
      return false;
    }
    T* moved = static_cast<T*>(realloc(items, static_cast<size_t>(grown) * sizeof(T)));
    if (moved == nullptr) {
      return false;
    }
    items = moved;
    capacity = grown;
    return true;
  }
  bool push(const T& value) {
    if (count == UINT32_MAX || !reserve(count + 1)) {
      return false;
    }
    items[count++] = value;
    return true;
  }
};

// Open addressing over 32-bit hashes of (parent, name): each slot the full
// hash and a value, 0 for an empty slot. The caller tells a match from a
// collision by the value; the table never needs the keys themselves.
struct NameTable {
  struct Slot {
    uint32_t hash;
    uint32_t value;
  };
  Slot* slots = nullptr;
  uint32_t mask = 0;  // capacity - 1
  uint32_t count = 0;

  ~NameTable() { free(slots); }
  // The value of the first slot of `hash` that `matches`, 0 when none.
  template <typename Matches>
  uint32_t find(uint32_t hash, Matches matches) const {
    if (slots == nullptr) {
      return 0;
    }
    for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
      if (slots[i].value == 0) {
        return 0;
      }
      if (slots[i].hash == hash && matches(slots[i].value)) {
        return slots[i].value;
      }
    }
  }
  void place(uint32_t hash, uint32_t value) {
    uint32_t i = hash & mask;
    while (slots[i].value != 0) {
      i = (i + 1) & mask;
    }
    slots[i] = Slot{hash, value};
  }
  // Adds a key not in the table yet; false when memory is short.
  bool add(uint32_t hash, uint32_t value) {
    if (slots == nullptr || (count + 1) > (mask + 1) / 4 * 3) {
      uint32_t capacity = slots == nullptr ? 1024 : (mask + 1) * 2;
      if (capacity == 0) {
        return false;
      }
      Slot* old = slots;
      uint32_t oldCapacity = slots == nullptr ? 0 : mask + 1;
      slots = static_cast<Slot*>(calloc(capacity, sizeof(Slot)));
      if (slots == nullptr) {
        slots = old;
        return false;
      }
      mask = capacity - 1;
      for (uint32_t i = 0; i < oldCapacity; ++i) {
        if (old[i].value != 0) {
          place(old[i].hash, old[i].value);
        }
      }
      free(old);
    }
    place(hash, value);
    ++count;
    return true;
  }
};

// Open addressing from a sector to a 32-bit value; the sector of all ones
// (never a record's) marks an empty slot. 12 bytes a slot.
struct SectorTable {
  struct Slot {
    uint32_t low;
    uint32_t high;
    uint32_t value;
  };
  Slot* slots = nullptr;
  uint32_t mask = 0;
  uint32_t count = 0;

  ~SectorTable() { free(slots); }
  static uint32_t hashOf(uint64_t sector) {
    uint64_t mixed = sector * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(mixed >> 32);
  }
  static bool empty(const Slot& slot) { return slot.low == UINT32_MAX && slot.high == UINT32_MAX; }
  static bool holds(const Slot& slot, uint64_t sector) {
    return slot.low == static_cast<uint32_t>(sector) &&
           slot.high == static_cast<uint32_t>(sector >> 32);
  }
  Slot* slotOf(uint64_t sector) const {
    for (uint32_t i = hashOf(sector) & mask;; i = (i + 1) & mask) {
      if (empty(slots[i]) || holds(slots[i], sector)) {
        return &slots[i];
      }
    }
  }
  bool find(uint64_t sector, uint32_t& value) const {
    if (slots == nullptr) {
      return false;
    }
    const Slot* slot = slotOf(sector);
    if (empty(*slot)) {
      return false;
    }
    value = slot->value;
    return true;
  }
  // Sets the value of `sector`, added or replaced; false when memory is short.
  bool put(uint64_t sector, uint32_t value) {
    if (slots != nullptr) {
      Slot* slot = slotOf(sector);
      if (!empty(*slot)) {
        slot->value = value;
        return true;
      }
    }
    if (slots == nullptr || (count + 1) > (mask + 1) / 4 * 3) {
      uint32_t capacity = slots == nullptr ? 1024 : (mask + 1) * 2;
      Slot* grown = capacity == 0 || !fitsInMemory(capacity, sizeof(Slot))
                        ? nullptr
                        : static_cast<Slot*>(malloc(capacity * sizeof(Slot)));
      if (grown == nullptr) {
        return false;
      }
      memset(grown, 0xFF, capacity * sizeof(Slot));
      Slot* old = slots;
      uint32_t oldCapacity = slots == nullptr ? 0 : mask + 1;
      slots = grown;
      mask = capacity - 1;
      for (uint32_t i = 0; i < oldCapacity; ++i) {
        if (!empty(old[i])) {
          *slotOf(static_cast<uint64_t>(old[i].high) << 32 | old[i].low) = old[i];
        }
      }
      free(old);
    }
    *slotOf(sector) =
        Slot{static_cast<uint32_t>(sector), static_cast<uint32_t>(sector >> 32), value};
    ++count;
    return true;
  }
};

// A name asked for a directory that got another (a suffix, the name
// rewritten): later directories of the name asked go there too.
struct AskedName {
  const WCHAR* name;
  PlacedDirectory* directory;
};

// A name found taken in a directory: the suffixes below `nextSuffix` are
// taken too.
struct TakenName {
  const PlacedDirectory* parent;
  const WCHAR* name;
  uint32_t nextSuffix;
};

// A directory held open, and its neighbours in the list of those held,
// the one used last first (slot numbers, 0: none).
struct HeldSlot {
  PlacedDirectory* directory;
  OutputDirectory* handle;
  uint32_t newer;
  uint32_t older;
};

}  // namespace

struct OutputTree {
  OutputDirectory* root;
  List<PlacedDirectory*> blocks;  // every directory placed, kBlockSize a block
  uint32_t placedCount;
  List<WCHAR*> nameBlocks;  // the names, kNameBlockUnits units a block
  uint32_t nameBlockUsed;   // units used in the last block
  NameTable directories;    // by name in its parent, and by the name asked
  List<AskedName> asked;
  NameTable takenNames;  // only names that were found taken
  List<TakenName> taken;
  SectorTable records;     // a record's sector to its placement
  SectorTable givenUpWhy;  // a record given up to the reason
  // The directories held open, from the one used last (`newest`) to the
  // one used longest ago (`oldest`): at most `budget` of them.
  List<HeldSlot> slots;  // slot n at items[n - 1]
  List<uint32_t> freeSlots;
  uint32_t newest;
  uint32_t oldest;
  uint32_t heldCount;
  uint32_t budget;
};

namespace {

// What one try of one name gave.
enum class Attempt { Done, Taken, Refused, Failed };

// True when a create failed for the name itself, not for the disk or the
// rights: another name may well be taken.
bool nameRefused(DWORD reason) {
  return reason == ERROR_INVALID_NAME || reason == ERROR_INVALID_PARAMETER ||
         reason == ERROR_FILENAME_EXCED_RANGE;
}

uint32_t unitsOf(const WCHAR* name) {
  uint32_t units = 0;
  while (name[units] != 0) {
    ++units;
  }
  return units;
}

bool sameText(const WCHAR* a, const WCHAR* b) {
  for (;; ++a, ++b) {
    if (*a != *b) {
      return false;
    }
    if (*a == 0) {
      return true;
    }
  }
}

uint32_t numberOf(const PlacedDirectory* directory) {
  return directory != nullptr ? directory->number : 0;
}

// The hash of `name` in `parent`: FNV-1a over the units, mixed.
uint32_t hashOf(const PlacedDirectory* parent, const WCHAR* name) {
  uint32_t hash = 2166136261u ^ (numberOf(parent) * 0x9E3779B1u);
  for (; *name != 0; ++name) {
    hash = (hash ^ *name) * 16777619u;
  }
  hash ^= hash >> 16;
  hash *= 0x85EBCA6Bu;
  hash ^= hash >> 13;
  return hash;
}

PlacedDirectory* directoryAt(const OutputTree& tree, uint32_t number) {
  if (number == 0) {
    return nullptr;
  }
  uint32_t index = number - 1;
  return &tree.blocks.items[index >> kBlockShift][index & (kBlockSize - 1)];
}

// A copy of `name` (`units` long) in the tree's names; null when memory is
// short.
const WCHAR* keepName(OutputTree& tree, const WCHAR* name, uint32_t units) {
  if (units + 1 > kNameBlockUnits) {
    return nullptr;
  }
  if (tree.nameBlocks.count == 0 || tree.nameBlockUsed + units + 1 > kNameBlockUnits) {
    WCHAR* block = static_cast<WCHAR*>(malloc(kNameBlockUnits * sizeof(WCHAR)));
    if (block == nullptr || !tree.nameBlocks.push(block)) {
      free(block);
      return nullptr;
    }
    tree.nameBlockUsed = 0;
  }
  WCHAR* kept = tree.nameBlocks.items[tree.nameBlocks.count - 1] + tree.nameBlockUsed;
  memcpy(kept, name, units * sizeof(WCHAR));
  kept[units] = 0;
  tree.nameBlockUsed += units + 1;
  return kept;
}

// The directory placed as `name` in `parent`, by the name placed or the
// name asked; null when none.
PlacedDirectory* knownDirectory(const OutputTree& tree, const PlacedDirectory* parent,
                                const WCHAR* name) {
  uint32_t value = tree.directories.find(hashOf(parent, name), [&](uint32_t candidate) {
    if ((candidate & kAskedName) != 0) {
      const AskedName& entry = tree.asked.items[(candidate & ~kAskedName) - 1];
      return entry.directory->parent == parent && sameText(entry.name, name);
    }
    const PlacedDirectory* directory = directoryAt(tree, candidate);
    return directory->parent == parent && sameText(directory->name, name);
  });
  if (value == 0) {
    return nullptr;
  }
  if ((value & kAskedName) != 0) {
    return tree.asked.items[(value & ~kAskedName) - 1].directory;
  }
  return directoryAt(tree, value);
}

// Keeps `name`, asked in `directory`'s parent, as leading to `directory`
// too. False when memory is short.
bool keepAskedName(OutputTree& tree, PlacedDirectory* directory, const WCHAR* name) {
  if (knownDirectory(tree, directory->parent, name) != nullptr) {
    return true;
  }
  const WCHAR* kept = keepName(tree, name, unitsOf(name));
  if (kept == nullptr || tree.asked.count >= kMostDirectories ||
      !tree.asked.push(AskedName{kept, directory})) {
    return false;
  }
  if (!tree.directories.add(hashOf(directory->parent, name), tree.asked.count | kAskedName)) {
    --tree.asked.count;
    return false;
  }
  return true;
}

// The entry of `name` found taken in `parent`; null when none.
TakenName* takenEntry(OutputTree& tree, const PlacedDirectory* parent, const WCHAR* name,
                      uint32_t hash) {
  uint32_t value = tree.takenNames.find(hash, [&](uint32_t candidate) {
    const TakenName& entry = tree.taken.items[candidate - 1];
    return entry.parent == parent && sameText(entry.name, name);
  });
  return value != 0 ? &tree.taken.items[value - 1] : nullptr;
}

// Notes that the suffixes of `name` in `parent` below `nextSuffix` are
// taken. Where memory is short the note is left out: the next search for
// the name starts further back, and finds the same free suffix.
void noteTaken(OutputTree& tree, const PlacedDirectory* parent, const WCHAR* name,
               uint32_t nextSuffix) {
  uint32_t hash = hashOf(parent, name);
  TakenName* entry = takenEntry(tree, parent, name, hash);
  if (entry != nullptr) {
    entry->nextSuffix = nextSuffix;
    return;
  }
  const WCHAR* kept = keepName(tree, name, unitsOf(name));
  if (kept == nullptr || !tree.taken.push(TakenName{parent, kept, nextSuffix})) {
    return;
  }
  if (!tree.takenNames.add(hash, tree.taken.count)) {
    --tree.taken.count;
  }
}

HeldSlot& slotAt(OutputTree& tree, uint32_t slot) { return tree.slots.items[slot - 1]; }

// Takes the slot `slot` out of the list of held directories.
void unlink(OutputTree& tree, uint32_t slot) {
  HeldSlot& entry = slotAt(tree, slot);
  (entry.newer != 0 ? slotAt(tree, entry.newer).older : tree.newest) = entry.older;
  (entry.older != 0 ? slotAt(tree, entry.older).newer : tree.oldest) = entry.newer;
  entry.newer = 0;
  entry.older = 0;
}

// Puts `slot`, in no list, at the head of the list: used last.
void pushNewest(OutputTree& tree, uint32_t slot) {
  HeldSlot& entry = slotAt(tree, slot);
  entry.newer = 0;
  entry.older = tree.newest;
  if (tree.newest != 0) {
    slotAt(tree, tree.newest).newer = slot;
  }
  tree.newest = slot;
  if (tree.oldest == 0) {
    tree.oldest = slot;
  }
}

// Moves the held `directory` to the head of the list.
void touch(OutputTree& tree, PlacedDirectory* directory) {
  if (tree.newest != directory->held) {
    unlink(tree, directory->held);
    pushNewest(tree, directory->held);
  }
}

// Closes the handle of the directory held in `slot`, keeping the last-error
// value; the slot is free again.
void release(OutputTree& tree, uint32_t slot) {
  DWORD reason = GetLastError();
  unlink(tree, slot);
  HeldSlot& entry = slotAt(tree, slot);
  closeOutputDirectory(entry.handle);
  entry.directory->held = 0;
  entry.directory = nullptr;
  entry.handle = nullptr;
  --tree.heldCount;
  tree.freeSlots.push(slot);  // room for every slot is reserved as it is made
  SetLastError(reason);
}

OutputDirectory* heldHandle(OutputTree& tree, const PlacedDirectory* directory) {
  return slotAt(tree, directory->held).handle;
}

// Keeps `handle`, the open directory of `directory`, among those held
// open, as the one used last; the one used longest ago is closed when the
// budget is spent. A directory held already keeps its handle, and the new
// one is closed.
void hold(OutputTree& tree, PlacedDirectory* directory, OutputDirectory* handle) {
  if (directory->held != 0) {
    if (heldHandle(tree, directory) != handle) {
      DWORD reason = GetLastError();
      closeOutputDirectory(handle);
      SetLastError(reason);
    }
    touch(tree, directory);
    return;
  }
  // The list's head is the level just walked through, never the oldest
  // while more than one is held.
  if (tree.heldCount >= tree.budget && tree.oldest != 0) {
    release(tree, tree.oldest);
  }
  uint32_t slot = 0;
  if (tree.freeSlots.count > 0) {
    slot = tree.freeSlots.items[--tree.freeSlots.count];
  } else if (tree.freeSlots.reserve(tree.slots.count + 1) &&
             tree.slots.push(HeldSlot{nullptr, nullptr, 0, 0})) {
    slot = tree.slots.count;
  } else {
    // No memory for one more slot: the oldest one's is taken over (two
    // slots at least were made with the tree).
    release(tree, tree.oldest);
    slot = tree.freeSlots.items[--tree.freeSlots.count];
  }
  HeldSlot& entry = slotAt(tree, slot);
  entry.directory = directory;
  entry.handle = handle;
  directory->held = slot;
  ++tree.heldCount;
  pushNewest(tree, slot);
}

// Calls `visit` for the levels from just below `top` down to `directory`
// (`top` an ancestor of `directory`, or null for the root), the upper
// first, until it returns false; false then. Without a list as long as the
// path: the levels are walked to in groups from the bottom.
template <typename Visit>
bool eachLevelDown(const PlacedDirectory* directory, const PlacedDirectory* top, Visit visit) {
  constexpr uint32_t kGroup = 64;
  uint32_t depth = 0;
  for (const PlacedDirectory* level = directory; level != top && level != nullptr;
       level = level->parent) {
    ++depth;
  }
  // The levels at depths below `depth` (from `top`) and above `done` are
  // visited next, a group at a time.
  uint32_t done = 0;
  while (done < depth) {
    uint32_t group = depth - done < kGroup ? depth - done : kGroup;
    const PlacedDirectory* levels[kGroup];
    const PlacedDirectory* level = directory;
    for (uint32_t skip = depth - done - group; skip > 0; --skip) {
      level = level->parent;
    }
    for (uint32_t i = group; i-- > 0;) {
      levels[i] = level;
      level = level->parent;
    }
    for (uint32_t i = 0; i < group; ++i) {
      if (!visit(const_cast<PlacedDirectory*>(levels[i]))) {
        return false;
      }
    }
    done += group;
  }
  return true;
}

// The open directory of `directory`: held open, or opened level by level
// from the nearest level held (the root at worst), each level then held.
// Null, with the reason, when a level can no longer be opened as the
// directory it was.
OutputDirectory* openPlaced(OutputTree& tree, PlacedDirectory* directory) {
  if (directory == nullptr) {
    return tree.root;
  }
  if (directory->held != 0) {
    touch(tree, directory);
    return heldHandle(tree, directory);
  }
  OutputDirectory* current = tree.root;
  PlacedDirectory* top = directory->parent;
  for (; top != nullptr; top = top->parent) {
    if (top->held != 0) {
      touch(tree, top);
      current = heldHandle(tree, top);
      break;
    }
  }
  bool opened = eachLevelDown(directory, top, [&](PlacedDirectory* level) {
    OutputDirectory* next = openOutputDirectory(current, level->name);
    if (next == nullptr) {
      return false;
    }
    hold(tree, level, next);
    current = next;
    return true;
  });
  return opened ? current : nullptr;
}

// The directory placed as `name` in `parent`, made when new; null with
// the reason when memory is short.
PlacedDirectory* placedEntry(OutputTree& tree, PlacedDirectory* parent, const WCHAR* name) {
  PlacedDirectory* entry = knownDirectory(tree, parent, name);
  if (entry != nullptr) {
    return entry;
  }
  uint32_t index = tree.placedCount;
  if (index >= kMostDirectories) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if ((index >> kBlockShift) >= tree.blocks.count) {
    PlacedDirectory* block =
        static_cast<PlacedDirectory*>(malloc(kBlockSize * sizeof(PlacedDirectory)));
    if (block == nullptr || !tree.blocks.push(block)) {
      free(block);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  const WCHAR* kept = keepName(tree, name, unitsOf(name));
  if (kept == nullptr || !tree.directories.add(hashOf(parent, name), index + 1)) {
    // A name kept in vain stays unused in its block.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  entry = &tree.blocks.items[index >> kBlockShift][index & (kBlockSize - 1)];
  *entry = PlacedDirectory{parent, kept, index + 1, 0};
  tree.placedCount = index + 1;
  return entry;
}

// Enters directory `name` of `where` (the open `parent`), or makes it.
Attempt attemptDirectory(OutputTree& tree, OutputDirectory* where, PlacedDirectory* parent,
                         const WCHAR* name, PlacedDirectory*& placed, bool& created) {
  OutputDirectory* opened = openOutputDirectory(where, name);
  if (opened == nullptr) {
    DWORD reason = GetLastError();
    if (reason == ERROR_DIRECTORY) {
      return Attempt::Taken;  // a file, a link
    }
    if (reason != ERROR_FILE_NOT_FOUND) {
      return nameRefused(reason) ? Attempt::Refused : Attempt::Failed;
    }
    opened = createOutputDirectory(where, name);
    created = opened != nullptr;
    if (opened == nullptr) {
      reason = GetLastError();
      if (reason == ERROR_FILE_EXISTS) {
        return Attempt::Taken;
      }
      return nameRefused(reason) ? Attempt::Refused : Attempt::Failed;
    }
  }
  PlacedDirectory* entry = placedEntry(tree, parent, name);
  if (entry == nullptr) {
    closeOutputDirectory(opened);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return Attempt::Failed;
  }
  placed = entry;
  hold(tree, placed, opened);
  return Attempt::Done;
}

// Tries `name` and then its suffixes, from where the last search for it in
// this directory stopped; `attempt` tries one candidate.
template <typename TryName>
Placement placeWithSuffix(OutputTree& tree, PlacedDirectory* parent, WCHAR* name, TryName attempt) {
  uint32_t units = unitsOf(name);
  if (units >= kCopiedUnits) {
    return giveUpEntry(ERROR_FILENAME_EXCED_RANGE);
  }
  WCHAR base[kCopiedUnits];
  memcpy(base, name, (units + 1) * sizeof(WCHAR));
  uint32_t hash = hashOf(parent, base);
  const TakenName* known = takenEntry(tree, parent, base, hash);
  bool tryBase = known == nullptr;
  uint32_t suffix = tryBase ? 0 : known->nextSuffix;
  for (;;) {
    if (!tryBase && (suffix >= kSuffixCount || !suffixedName(base, suffix, name))) {
      if (suffix >= kSuffixCount) {
        suffixedName(base, kSuffixCount - 1, name);
      }
      return giveUpEntry(ERROR_FILE_EXISTS);  // every suffix is taken
    }
    Attempt result = attempt(static_cast<const WCHAR*>(name));
    if (result == Attempt::Done) {
      if (!tryBase) {
        DWORD reason = GetLastError();
        noteTaken(tree, parent, base, suffix + 1);
        SetLastError(reason);
      }
      return Placement::Made;
    }
    if (result == Attempt::Refused) {
      return giveUpEntry(GetLastError());
    }
    if (result == Attempt::Failed) {
      return Placement::Stop;
    }
    if (tryBase) {
      tryBase = false;
    } else {
      ++suffix;
    }
    noteTaken(tree, parent, base, suffix);
  }
}

// Places with `attempt` under the name, and once more under the name
// rewritten when the output file system refused the name itself.
template <typename TryName>
Placement placeOrRename(OutputTree& tree, PlacedDirectory* parent, WCHAR* name, uint32_t capacity,
                        TryName attempt) {
  uint32_t units = unitsOf(name);
  if (units >= kCopiedUnits) {
    return giveUpEntry(ERROR_FILENAME_EXCED_RANGE);
  }
  WCHAR asked[kCopiedUnits];
  memcpy(asked, name, (units + 1) * sizeof(WCHAR));
  Placement outcome = placeWithSuffix(tree, parent, name, attempt);
  if (outcome != Placement::GivenUp || !nameRefused(GetLastError())) {
    return outcome;
  }
  DWORD reason = GetLastError();
  // The name asked for, not the last suffix tried, is rewritten. The last
  // one tried is never longer than the name asked or a suffixed name.
  WCHAR tried[kCopiedUnits];
  uint32_t triedUnits = unitsOf(name);
  if (triedUnits >= kCopiedUnits) {
    return outcome;
  }
  memcpy(tried, name, (triedUnits + 1) * sizeof(WCHAR));
  memcpy(name, asked, (units + 1) * sizeof(WCHAR));
  if (!makeRefusedNameSafe(name, capacity)) {
    memcpy(name, tried, (triedUnits + 1) * sizeof(WCHAR));
    SetLastError(reason);
    return outcome;
  }
  return placeWithSuffix(tree, parent, name, attempt);
}

}  // namespace

OutputTree* createOutputTree(OutputDirectory* root, uint32_t heldDirectories) {
  OutputTree* tree = new (std::nothrow) OutputTree;
  if (tree == nullptr) {
    return nullptr;
  }
  tree->root = root;
  tree->placedCount = 0;
  tree->nameBlockUsed = 0;
  tree->newest = 0;
  tree->oldest = 0;
  tree->heldCount = 0;
  // Two at least: the directory walked through and the one entered.
  uint32_t budget = heldDirectories != 0 ? heldDirectories : heldDirectoryBudget();
  tree->budget = budget > 2 ? budget : 2;
  // The first slots are made now; more as the held directories grow.
  uint32_t first = tree->budget < 64 ? tree->budget : 64;
  if (!tree->slots.reserve(first) || !tree->freeSlots.reserve(first)) {
    delete tree;
    return nullptr;
  }
  return tree;
}

void destroyOutputTree(OutputTree* tree) {
  if (tree != nullptr) {
    while (tree->oldest != 0) {
      release(*tree, tree->oldest);
    }
    for (uint32_t i = 0; i < tree->blocks.count; ++i) {
      free(tree->blocks.items[i]);
    }
    for (uint32_t i = 0; i < tree->nameBlocks.count; ++i) {
      free(tree->nameBlocks.items[i]);
    }
    delete tree;
  }
}

bool placedRecord(const OutputTree& tree, uint64_t sector, RecordPlacement& placement) {
  uint32_t value = 0;
  if (!tree.records.find(sector, value)) {
    return false;
  }
  placement.placed = directoryAt(tree, value & kPlacedNumber);
  placement.outcome = Placement::Made;
  placement.reason = ERROR_SUCCESS;
  placement.created = (value & kPlacedCreated) != 0;
  if ((value & kPlacedGivenUp) != 0) {
    placement.outcome = Placement::GivenUp;
    uint32_t reason = ERROR_SUCCESS;
    tree.givenUpWhy.find(sector, reason);
    placement.reason = reason;
  }
  return true;
}

OutputDirectory* openPlacedDirectory(OutputTree& tree, PlacedDirectory* directory) {
  return openPlaced(tree, directory);
}

Placement placeDirectory(OutputTree& tree, PlacedDirectory* parent, uint64_t sector, WCHAR* name,
                         uint32_t capacity, PlacedDirectory*& placed, bool& created) {
  placed = parent;
  created = false;
  // A directory of this name placed before in the same parent is entered
  // as it is.
  PlacedDirectory* known = knownDirectory(tree, parent, name);
  Placement outcome = Placement::Made;
  if (known != nullptr) {
    placed = known;
  } else {
    uint32_t units = unitsOf(name);
    if (units >= kCopiedUnits) {
      return giveUpEntry(ERROR_FILENAME_EXCED_RANGE);
    }
    WCHAR asked[kCopiedUnits];
    memcpy(asked, name, (units + 1) * sizeof(WCHAR));
    outcome = placeOrRename(tree, parent, name, capacity, [&](const WCHAR* candidate) {
      OutputDirectory* into = openPlaced(tree, parent);
      if (into == nullptr) {
        return Attempt::Failed;
      }
      return attemptDirectory(tree, into, parent, candidate, placed, created);
    });
    // Later directories of the name asked come here too.
    if (outcome == Placement::Made && !keepAskedName(tree, placed, asked)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return Placement::Stop;
    }
  }
  if (outcome == Placement::Stop) {
    return outcome;
  }
  if (outcome == Placement::GivenUp) {
    placed = parent;
  }
  DWORD reason = GetLastError();
  uint32_t value = numberOf(placed) | (created ? kPlacedCreated : 0) |
                   (outcome == Placement::GivenUp ? kPlacedGivenUp : 0);
  if (!tree.records.put(sector, value) ||
      (outcome == Placement::GivenUp && !tree.givenUpWhy.put(sector, reason))) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return Placement::Stop;
  }
  SetLastError(outcome == Placement::Made ? ERROR_SUCCESS : reason);
  return outcome;
}

Placement placeNamedDirectory(OutputTree& tree, PlacedDirectory* parent, const WCHAR* name,
                              PlacedDirectory*& placed) {
  placed = parent;
  PlacedDirectory* known = knownDirectory(tree, parent, name);
  if (known != nullptr) {
    placed = known;
    return Placement::Made;
  }
  WCHAR buffer[kLongestName + 6];
  uint32_t units = unitsOf(name);
  if (units > kLongestName) {
    return giveUpEntry(ERROR_FILENAME_EXCED_RANGE);
  }
  memcpy(buffer, name, (units + 1) * sizeof(WCHAR));
  bool created = false;
  Placement outcome =
      placeOrRename(tree, parent, buffer, kLongestName + 6, [&](const WCHAR* candidate) {
        OutputDirectory* into = openPlaced(tree, parent);
        if (into == nullptr) {
          return Attempt::Failed;
        }
        return attemptDirectory(tree, into, parent, candidate, placed, created);
      });
  if (outcome == Placement::Made) {
    if (!keepAskedName(tree, placed, name)) {
      placed = parent;
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return Placement::Stop;
    }
    SetLastError(ERROR_SUCCESS);
  } else {
    placed = parent;
  }
  return outcome;
}

Placement placeFile(OutputTree& tree, PlacedDirectory* parent, WCHAR* name, uint32_t capacity,
                    HANDLE& file) {
  file = INVALID_HANDLE_VALUE;
  return placeOrRename(tree, parent, name, capacity, [&](const WCHAR* candidate) {
    OutputDirectory* into = openPlaced(tree, parent);
    if (into == nullptr) {
      return Attempt::Failed;
    }
    file = createOutputFile(into, candidate);
    if (file != INVALID_HANDLE_VALUE) {
      return Attempt::Done;
    }
    DWORD reason = GetLastError();
    if (reason == ERROR_FILE_EXISTS) {
      return Attempt::Taken;
    }
    return nameRefused(reason) ? Attempt::Refused : Attempt::Failed;
  });
}

OutputDirectory* openPlacedApart(OutputTree& tree, PlacedDirectory* directory) {
  OutputDirectory* current = tree.root;
  bool opened = eachLevelDown(directory, nullptr, [&](PlacedDirectory* level) {
    OutputDirectory* next = openOutputDirectory(current, level->name);
    if (current != tree.root) {
      DWORD reason = GetLastError();
      closeOutputDirectory(current);
      SetLastError(reason);
    }
    current = next;
    return next != nullptr;
  });
  return opened ? current : nullptr;
}

void closePlacedApart(OutputTree& tree, OutputDirectory* directory) {
  if (directory != tree.root) {
    closeOutputDirectory(directory);
  }
}

Placement placeLink(OutputTree& tree, const OutputDirectory* existingParent, const WCHAR* existing,
                    PlacedDirectory* parent, WCHAR* name, uint32_t capacity) {
  return placeOrRename(tree, parent, name, capacity, [&](const WCHAR* candidate) {
    OutputDirectory* into = openPlaced(tree, parent);
    if (into == nullptr) {
      return Attempt::Failed;
    }
    if (linkOutputFile(existingParent, existing, into, candidate)) {
      return Attempt::Done;
    }
    DWORD reason = GetLastError();
    if (reason == ERROR_FILE_EXISTS) {
      return Attempt::Taken;
    }
    // A name refused is rewritten; any other reason gives the link up,
    // and the caller copies the file in its place.
    return Attempt::Refused;
  });
}

PlacedDirectory* placedParent(const PlacedDirectory* directory) { return directory->parent; }

const WCHAR* placedName(const PlacedDirectory* directory) { return directory->name; }

void printPlacedPath(const PlacedDirectory* directory, const PlacedDirectory* below) {
  // `below` is an ancestor of `directory`, or it is not met and the whole
  // path is written.
  const PlacedDirectory* top = below;
  for (const PlacedDirectory* level = directory; level != top; level = level->parent) {
    if (level == nullptr) {
      top = nullptr;
      break;
    }
  }
  eachLevelDown(directory, top, [](PlacedDirectory* level) {
    printf("\\");
    writeLogName(level->name);
    return true;
  });
}

namespace {

bool isHighSurrogate(WCHAR unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

// Puts "base" "." and the decimal counter into `name` (apart from `base`).
// Where that would be longer than a name may be, or than the output file
// system holds, units are cut from the end of the base (never half a
// surrogate pair) so that the suffix fits. False when not even one unit of
// the base is left.
bool suffixedName(const WCHAR* base, uint32_t counter, WCHAR* name) {
  char digits[16];
  int count = snprintf(digits, sizeof digits, ".%u", static_cast<unsigned>(counter));
  uint32_t kept = unitsOf(base);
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

Placement giveUpEntry(DWORD reason) {
  SetLastError(reason);
  return Placement::GivenUp;
}
