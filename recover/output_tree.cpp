#include "recover/output_tree.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "recover/log.h"

typedef std::basic_string<WCHAR> WideName;

struct PlacedDirectory {
  PlacedDirectory* parent;  // null: the root
  WideName name;            // the entry's name in its parent
  // While the directory is held open: its handle, and its neighbours in
  // the tree's list of held directories, the one used last first.
  OutputDirectory* handle;
  PlacedDirectory* newer;
  PlacedDirectory* older;
};

namespace {

constexpr uint32_t kSuffixCount = 65536;  // name.0 to name.65535
constexpr uint32_t kLongestName = 255;

// A name found taken in a directory: the suffixes below `nextSuffix` are
// taken too.
struct TakenName {
  uint32_t nextSuffix;
};

typedef std::pair<const PlacedDirectory*, WideName> EntryKey;

}  // namespace

struct OutputTree {
  OutputDirectory* root;
  std::vector<std::unique_ptr<PlacedDirectory>> placed;  // every directory placed
  std::map<EntryKey, PlacedDirectory*> directories;  // by name in its parent, and by the name asked
  std::map<EntryKey, TakenName> taken;               // only names that were found taken
  std::unordered_map<uint64_t, RecordPlacement> records;
  // The directories held open, from the one used last (`newest`) to the
  // one used longest ago (`oldest`): at most `budget` of them.
  PlacedDirectory* newest;
  PlacedDirectory* oldest;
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

const WCHAR* textOf(const WideName& name) { return name.c_str(); }

// Takes `directory` out of the list of held directories.
void unlink(OutputTree& tree, PlacedDirectory* directory) {
  (directory->newer != nullptr ? directory->newer->older : tree.newest) = directory->older;
  (directory->older != nullptr ? directory->older->newer : tree.oldest) = directory->newer;
  directory->newer = nullptr;
  directory->older = nullptr;
}

// Puts `directory`, in no list, at the head of the list: used last.
void pushNewest(OutputTree& tree, PlacedDirectory* directory) {
  directory->newer = nullptr;
  directory->older = tree.newest;
  if (tree.newest != nullptr) {
    tree.newest->newer = directory;
  }
  tree.newest = directory;
  if (tree.oldest == nullptr) {
    tree.oldest = directory;
  }
}

// Moves the held `directory` to the head of the list.
void touch(OutputTree& tree, PlacedDirectory* directory) {
  if (tree.newest != directory) {
    unlink(tree, directory);
    pushNewest(tree, directory);
  }
}

// Closes the handle of the held `directory`, keeping the last-error value.
void release(OutputTree& tree, PlacedDirectory* directory) {
  DWORD reason = GetLastError();
  unlink(tree, directory);
  closeOutputDirectory(directory->handle);
  directory->handle = nullptr;
  --tree.heldCount;
  SetLastError(reason);
}

// Keeps `handle`, the open directory of `directory`, among those held
// open, as the one used last; the one used longest ago is closed when the
// budget is spent. A directory held already keeps its handle, and the new
// one is closed.
void hold(OutputTree& tree, PlacedDirectory* directory, OutputDirectory* handle) {
  if (directory->handle != nullptr) {
    if (directory->handle != handle) {
      DWORD reason = GetLastError();
      closeOutputDirectory(handle);
      SetLastError(reason);
    }
    touch(tree, directory);
    return;
  }
  // The list's head is the level just walked through, never the oldest
  // while more than one is held.
  if (tree.heldCount >= tree.budget && tree.oldest != nullptr) {
    release(tree, tree.oldest);
  }
  directory->handle = handle;
  ++tree.heldCount;
  pushNewest(tree, directory);
}

// The open directory of `directory`: held open, or opened level by level
// from the nearest level held (the root at worst), each level then held.
// Null, with the reason, when a level can no longer be opened as the
// directory it was.
OutputDirectory* openPlaced(OutputTree& tree, PlacedDirectory* directory) {
  if (directory == nullptr) {
    return tree.root;
  }
  if (directory->handle != nullptr) {
    touch(tree, directory);
    return directory->handle;
  }
  std::vector<PlacedDirectory*> levels;
  OutputDirectory* current = tree.root;
  for (PlacedDirectory* level = directory; level != nullptr; level = level->parent) {
    if (level->handle != nullptr) {
      touch(tree, level);
      current = level->handle;
      break;
    }
    levels.push_back(level);
  }
  for (size_t i = levels.size(); i-- > 0;) {
    OutputDirectory* next = openOutputDirectory(current, textOf(levels[i]->name));
    if (next == nullptr) {
      return nullptr;
    }
    hold(tree, levels[i], next);
    current = next;
  }
  return current;
}

// The directory placed as `name` in `parent`, made when new.
PlacedDirectory* placedEntry(OutputTree& tree, PlacedDirectory* parent, const WCHAR* name) {
  PlacedDirectory*& entry = tree.directories[EntryKey(parent, WideName(name))];
  if (entry == nullptr) {
    tree.placed.emplace_back(
        new PlacedDirectory{parent, WideName(name), nullptr, nullptr, nullptr});
    entry = tree.placed.back().get();
  }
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
  placed = placedEntry(tree, parent, name);
  hold(tree, placed, opened);
  return Attempt::Done;
}

// Tries `name` and then its suffixes, from where the last search for it in
// this directory stopped; `attempt` tries one candidate.
template <typename TryName>
Placement placeWithSuffix(OutputTree& tree, PlacedDirectory* parent, WCHAR* name, TryName attempt) {
  WideName base(name);
  EntryKey key(parent, base);
  auto known = tree.taken.find(key);
  bool tryBase = known == tree.taken.end();
  uint32_t suffix = tryBase ? 0 : known->second.nextSuffix;
  for (;;) {
    if (!tryBase && (suffix >= kSuffixCount || !suffixedName(base.c_str(), suffix, name))) {
      if (suffix >= kSuffixCount) {
        suffixedName(base.c_str(), kSuffixCount - 1, name);
      }
      return giveUpEntry(ERROR_FILE_EXISTS);  // every suffix is taken
    }
    Attempt result = attempt(static_cast<const WCHAR*>(name));
    if (result == Attempt::Done) {
      if (!tryBase) {
        tree.taken[key].nextSuffix = suffix + 1;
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
      tree.taken[key] = TakenName{0};
      tryBase = false;
    } else {
      tree.taken[key].nextSuffix = ++suffix;
    }
  }
}

// Places with `attempt` under the name, and once more under the name
// rewritten when the output file system refused the name itself.
template <typename TryName>
Placement placeOrRename(OutputTree& tree, PlacedDirectory* parent, WCHAR* name, uint32_t capacity,
                        TryName attempt) {
  WideName asked(name);
  Placement outcome = placeWithSuffix(tree, parent, name, attempt);
  if (outcome != Placement::GivenUp || !nameRefused(GetLastError())) {
    return outcome;
  }
  DWORD reason = GetLastError();
  // The name asked for, not the last suffix tried, is rewritten.
  WideName tried(name);
  memcpy(name, asked.c_str(), (asked.size() + 1) * sizeof(WCHAR));
  if (!makeRefusedNameSafe(name, capacity)) {
    memcpy(name, tried.c_str(), (tried.size() + 1) * sizeof(WCHAR));
    SetLastError(reason);
    return outcome;
  }
  return placeWithSuffix(tree, parent, name, attempt);
}

}  // namespace

OutputTree* createOutputTree(OutputDirectory* root, uint32_t heldDirectories) {
  OutputTree* tree = new (std::nothrow) OutputTree;
  if (tree != nullptr) {
    tree->root = root;
    tree->newest = nullptr;
    tree->oldest = nullptr;
    tree->heldCount = 0;
    // Two at least: the directory walked through and the one entered.
    uint32_t budget = heldDirectories != 0 ? heldDirectories : heldDirectoryBudget();
    tree->budget = budget > 2 ? budget : 2;
  }
  return tree;
}

void destroyOutputTree(OutputTree* tree) {
  if (tree != nullptr) {
    while (tree->oldest != nullptr) {
      release(*tree, tree->oldest);
    }
    delete tree;
  }
}

bool placedRecord(const OutputTree& tree, uint64_t sector, RecordPlacement& placement) {
  auto found = tree.records.find(sector);
  if (found == tree.records.end()) {
    return false;
  }
  placement = found->second;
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
  auto known = tree.directories.find(EntryKey(parent, WideName(name)));
  Placement outcome = Placement::Made;
  if (known != tree.directories.end()) {
    placed = known->second;
  } else {
    WideName asked(name);
    outcome = placeOrRename(tree, parent, name, capacity, [&](const WCHAR* candidate) {
      OutputDirectory* into = openPlaced(tree, parent);
      if (into == nullptr) {
        return Attempt::Failed;
      }
      return attemptDirectory(tree, into, parent, candidate, placed, created);
    });
    if (outcome == Placement::Made) {
      // Later directories of the name asked come here too.
      tree.directories.emplace(EntryKey(parent, asked), placed);
    }
  }
  if (outcome == Placement::Stop) {
    return outcome;
  }
  if (outcome == Placement::GivenUp) {
    placed = parent;
  }
  tree.records[sector] = RecordPlacement{placed, outcome, GetLastError(), created};
  if (outcome == Placement::Made) {
    SetLastError(ERROR_SUCCESS);
  }
  return outcome;
}

Placement placeNamedDirectory(OutputTree& tree, PlacedDirectory* parent, const WCHAR* name,
                              PlacedDirectory*& placed) {
  placed = parent;
  auto known = tree.directories.find(EntryKey(parent, WideName(name)));
  if (known != tree.directories.end()) {
    placed = known->second;
    return Placement::Made;
  }
  WCHAR buffer[kLongestName + 6];
  WideName asked(name);
  if (asked.size() > kLongestName) {
    return giveUpEntry(ERROR_FILENAME_EXCED_RANGE);
  }
  memcpy(buffer, asked.c_str(), (asked.size() + 1) * sizeof(WCHAR));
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
    tree.directories.emplace(EntryKey(parent, asked), placed);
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
  std::vector<PlacedDirectory*> levels;
  for (PlacedDirectory* level = directory; level != nullptr; level = level->parent) {
    levels.push_back(level);
  }
  OutputDirectory* current = tree.root;
  for (size_t i = levels.size(); i-- > 0;) {
    OutputDirectory* next = openOutputDirectory(current, textOf(levels[i]->name));
    if (current != tree.root) {
      DWORD reason = GetLastError();
      closeOutputDirectory(current);
      SetLastError(reason);
    }
    if (next == nullptr) {
      return nullptr;
    }
    current = next;
  }
  return current;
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

const WCHAR* placedName(const PlacedDirectory* directory) { return textOf(directory->name); }

void printPlacedPath(const PlacedDirectory* directory, const PlacedDirectory* below) {
  std::vector<const PlacedDirectory*> levels;
  for (; directory != nullptr && directory != below; directory = directory->parent) {
    levels.push_back(directory);
  }
  for (size_t i = levels.size(); i-- > 0;) {
    printf("\\");
    writeLogName(textOf(levels[i]->name));
  }
}

namespace {

bool isHighSurrogate(WCHAR unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

// Puts "base" "." and the decimal counter into `name`. Where that would be
// longer than a name may be, or than the output file system holds, units
// are cut from the end of the base (never half a surrogate pair) so that the
// suffix fits. False when not even one unit of the base is left.
bool suffixedName(const WCHAR* baseText, uint32_t counter, WCHAR* name) {
  WideName base(baseText);
  char digits[16];
  int count = snprintf(digits, sizeof digits, ".%u", static_cast<unsigned>(counter));
  uint32_t kept = static_cast<uint32_t>(base.size());
  for (;;) {
    if (kept + static_cast<uint32_t>(count) <= kLongestName) {
      memcpy(name, base.data(), kept * sizeof(WCHAR));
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
