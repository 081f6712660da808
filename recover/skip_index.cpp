#include "recover/skip_index.h"

#include <cstdlib>
#include <cstring>

#include "recover/packed_sector.h"

// A B+ tree of small sorted arrays. The leaves hold the intervals in
// ascending order, each leaf linked to its neighbours; a branch holds the
// separators of its children. Separators are lower bounds: every interval
// below child i begins at or after low[i] (i > 0), and every interval below
// child i - 1 begins before it. They are set when a node splits and never
// moved, so an interval need not be the first of its leaf's subtree to be
// found: a search that lands before the first interval of its leaf takes the
// last one of the leaf before. Only the root leaf is ever empty; a leaf that
// empties otherwise is unlinked and freed, and a branch that empties goes
// with it. Nodes are not rebalanced: an index only loses intervals by merging
// them, which the next ranges fill in again.
namespace {

constexpr uint32_t kBranchSlots = 127;  // a branch fills about 2 KiB
constexpr uint32_t kMaxHeight = 24;     // 63 children a level at least: far past 2^64 leaves
constexpr uint64_t kNarrowEnd = (uint64_t{1} << 40) - 1;  // narrow slots hold sectors up to it

// An interval of sectors below kNarrowEnd in 10 bytes: first and limit as
// 40-bit little-endian numbers.
struct NarrowSlot {
  uint8_t bytes[10];
};

// Any interval, in 16 bytes.
struct WideSlot {
  uint64_t first;
  uint64_t limit;
};

uint64_t firstOf(const NarrowSlot& slot) { return load40(slot.bytes); }
uint64_t limitOf(const NarrowSlot& slot) { return load40(slot.bytes + 5); }
void setSlot(NarrowSlot& slot, uint64_t first, uint64_t limit) {
  store40(slot.bytes, first);
  store40(slot.bytes + 5, limit);
}
void setLimit(NarrowSlot& slot, uint64_t limit) { store40(slot.bytes + 5, limit); }

uint64_t firstOf(const WideSlot& slot) { return slot.first; }
uint64_t limitOf(const WideSlot& slot) { return slot.limit; }
void setSlot(WideSlot& slot, uint64_t first, uint64_t limit) { slot = WideSlot{first, limit}; }
void setLimit(WideSlot& slot, uint64_t limit) { slot.limit = limit; }

template <typename Slot>
constexpr uint32_t kLeafSlots = (1024 - 32) / sizeof(Slot);  // a leaf fills about 1 KiB

template <typename Slot>
struct Leaf {
  Leaf* prev;
  Leaf* next;
  uint32_t count;
  Slot slots[kLeafSlots<Slot>];
};

struct Branch {
  uint32_t count;
  uint64_t low[kBranchSlots];
  void* child[kBranchSlots];
};

// The branches passed on the way down and the child taken at each, root first.
struct Path {
  Branch* node[kMaxHeight];
  uint32_t at[kMaxHeight];
};

// One tree: its root, a leaf when height is 0, else a branch.
struct Tree {
  void* root;
  uint32_t height;  // levels of branches above the leaves
};

}  // namespace

// Intervals neither overlap nor touch, so the limit of the interval that
// holds a sector is never covered itself. The union is kept in two trees:
// its part below kNarrowEnd in narrow slots, the rest in wide ones. An
// interval across kNarrowEnd is cut there in two, which then touch.
struct SkipIndex {
  Tree narrow;
  Tree wide;
};

namespace {
// The number of slots of `leaf` whose interval begins at or before `sector`.
template <typename Slot>
uint32_t beginningAtOrBefore(const Leaf<Slot>& leaf, uint64_t sector) {
  uint32_t low = 0;
  uint32_t high = leaf.count;
  while (low < high) {
    uint32_t middle = low + (high - low) / 2;
    if (firstOf(leaf.slots[middle]) <= sector) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

// The child of `branch` under which an interval that begins at `sector` belongs.
uint32_t childFor(const Branch& branch, uint64_t sector) {
  uint32_t low = 1;
  uint32_t high = branch.count;
  while (low < high) {
    uint32_t middle = low + (high - low) / 2;
    if (branch.low[middle] <= sector) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low - 1;
}

template <typename Slot>
Leaf<Slot>* descend(const Tree& tree, uint64_t sector, Path* path) {
  void* node = tree.root;
  for (uint32_t level = 0; level < tree.height; ++level) {
    Branch* branch = static_cast<Branch*>(node);
    uint32_t at = childFor(*branch, sector);
    if (path != nullptr) {
      path->node[level] = branch;
      path->at[level] = at;
    }
    node = branch->child[at];
    // A binary search over a node that is not in the cache waits for one
    // line after another; asked for all at once, they come together.
    uint32_t bytes = level + 1 < tree.height ? sizeof(branch->low) : sizeof(Leaf<Slot>);
    for (uint32_t offset = 0; offset < bytes; offset += 64) {
      __builtin_prefetch(static_cast<const char*>(node) + offset);
    }
  }
  return static_cast<Leaf<Slot>*>(node);
}

// The interval that begins last at or before `sector`; null when none does.
template <typename Slot>
Slot* predecessor(const Tree& tree, uint64_t sector) {
  Leaf<Slot>* leaf = descend<Slot>(tree, sector, nullptr);
  uint32_t before = beginningAtOrBefore(*leaf, sector);
  if (before > 0) {
    return &leaf->slots[before - 1];
  }
  return leaf->prev == nullptr ? nullptr : &leaf->prev->slots[leaf->prev->count - 1];
}

// The interval that begins first after `sector`; null when none does.
template <typename Slot>
const Slot* successor(const Tree& tree, uint64_t sector) {
  const Leaf<Slot>* leaf = descend<Slot>(tree, sector, nullptr);
  uint32_t before = beginningAtOrBefore(*leaf, sector);
  if (before < leaf->count) {
    return &leaf->slots[before];
  }
  return leaf->next == nullptr ? nullptr : &leaf->next->slots[0];
}

template <typename Slot>
void freeNode(void* node, uint32_t height) {
  if (height > 0) {
    Branch* branch = static_cast<Branch*>(node);
    for (uint32_t i = 0; i < branch->count; ++i) {
      freeNode<Slot>(branch->child[i], height - 1);
    }
  }
  free(node);
}

template <typename Slot>
bool createTree(Tree& tree) {
  Leaf<Slot>* leaf = static_cast<Leaf<Slot>*>(malloc(sizeof(Leaf<Slot>)));
  if (leaf == nullptr) {
    return false;
  }
  leaf->prev = nullptr;
  leaf->next = nullptr;
  leaf->count = 0;
  tree.root = leaf;
  tree.height = 0;
  return true;
}

// Removes the interval that begins at `first`; false when none does.
template <typename Slot>
bool eraseInterval(Tree& tree, uint64_t first) {
  Path path;
  Leaf<Slot>* leaf = descend<Slot>(tree, first, &path);
  uint32_t before = beginningAtOrBefore(*leaf, first);
  if (before == 0 || firstOf(leaf->slots[before - 1]) != first) {
    return false;
  }
  uint32_t at = before - 1;
  memmove(&leaf->slots[at], &leaf->slots[at + 1], (leaf->count - at - 1) * sizeof(Slot));
  --leaf->count;
  if (leaf->count > 0 || tree.height == 0) {
    return true;
  }
  // The leaf is empty: out of the chain and out of its branch, and so on up
  // for every branch that empties with it.
  if (leaf->prev != nullptr) {
    leaf->prev->next = leaf->next;
  }
  if (leaf->next != nullptr) {
    leaf->next->prev = leaf->prev;
  }
  free(leaf);
  for (uint32_t level = tree.height; level-- > 0;) {
    Branch* branch = path.node[level];
    uint32_t child = path.at[level];
    uint32_t after = branch->count - child - 1;
    memmove(&branch->low[child], &branch->low[child + 1], after * sizeof(uint64_t));
    memmove(&branch->child[child], &branch->child[child + 1], after * sizeof(void*));
    --branch->count;
    if (branch->count > 0 || level == 0) {
      break;
    }
    free(branch);
  }
  while (tree.height > 0 && static_cast<Branch*>(tree.root)->count == 1) {
    Branch* root = static_cast<Branch*>(tree.root);
    tree.root = root->child[0];
    --tree.height;
    free(root);
  }
  return true;
}

// Places [first, limit), which neither overlaps nor touches an interval of
// the tree. False, the tree unchanged, when memory for a split runs out.
template <typename Slot>
bool insertInterval(Tree& tree, uint64_t first, uint64_t limit) {
  constexpr uint32_t kSlots = kLeafSlots<Slot>;
  Path path;
  Leaf<Slot>* leaf = descend<Slot>(tree, first, &path);
  uint32_t at = beginningAtOrBefore(*leaf, first);
  if (leaf->count < kSlots) {
    memmove(&leaf->slots[at + 1], &leaf->slots[at], (leaf->count - at) * sizeof(Slot));
    setSlot(leaf->slots[at], first, limit);
    ++leaf->count;
    return true;
  }
  // A full leaf splits, and every full branch above it; the nodes are all
  // taken before anything moves.
  uint32_t fullBranches = 0;
  while (fullBranches < tree.height &&
         path.node[tree.height - 1 - fullBranches]->count == kBranchSlots) {
    ++fullBranches;
  }
  bool newRoot = fullBranches == tree.height;
  if (newRoot && tree.height == kMaxHeight) {
    return false;
  }
  uint32_t branchesNeeded = fullBranches + (newRoot ? 1 : 0);
  Leaf<Slot>* right = static_cast<Leaf<Slot>*>(malloc(sizeof(Leaf<Slot>)));
  Branch* branches[kMaxHeight + 1] = {};
  bool taken = right != nullptr;
  for (uint32_t i = 0; i < branchesNeeded && taken; ++i) {
    branches[i] = static_cast<Branch*>(malloc(sizeof(Branch)));
    taken = branches[i] != nullptr;
  }
  if (!taken) {
    free(right);
    for (uint32_t i = 0; i < branchesNeeded; ++i) {
      free(branches[i]);
    }
    return false;
  }
  // Ranges mostly come in ascending order: one placed after the last of a
  // full leaf starts a leaf of its own and leaves the full one full.
  Slot all[kSlots + 1];
  memcpy(all, leaf->slots, at * sizeof(Slot));
  setSlot(all[at], first, limit);
  memcpy(&all[at + 1], &leaf->slots[at], (kSlots - at) * sizeof(Slot));
  uint32_t keep = at == kSlots ? kSlots : (kSlots + 1) / 2;
  memcpy(leaf->slots, all, keep * sizeof(Slot));
  leaf->count = keep;
  right->count = kSlots + 1 - keep;
  memcpy(right->slots, &all[keep], right->count * sizeof(Slot));
  right->prev = leaf;
  right->next = leaf->next;
  if (leaf->next != nullptr) {
    leaf->next->prev = right;
  }
  leaf->next = right;

  // The new node and its separator go into the branch above, which may
  // split in turn.
  void* newChild = right;
  uint64_t newLow = firstOf(right->slots[0]);
  void* leftChild = leaf;
  uint32_t used = 0;
  for (uint32_t level = tree.height; level-- > 0;) {
    Branch* branch = path.node[level];
    uint32_t place = path.at[level] + 1;
    if (branch->count < kBranchSlots) {
      uint32_t after = branch->count - place;
      memmove(&branch->low[place + 1], &branch->low[place], after * sizeof(uint64_t));
      memmove(&branch->child[place + 1], &branch->child[place], after * sizeof(void*));
      branch->low[place] = newLow;
      branch->child[place] = newChild;
      ++branch->count;
      return true;
    }
    uint64_t lows[kBranchSlots + 1];
    void* children[kBranchSlots + 1];
    memcpy(lows, branch->low, place * sizeof(uint64_t));
    memcpy(children, branch->child, place * sizeof(void*));
    lows[place] = newLow;
    children[place] = newChild;
    memcpy(&lows[place + 1], &branch->low[place], (kBranchSlots - place) * sizeof(uint64_t));
    memcpy(&children[place + 1], &branch->child[place], (kBranchSlots - place) * sizeof(void*));
    uint32_t kept = place == kBranchSlots ? kBranchSlots : (kBranchSlots + 1) / 2;
    Branch* split = branches[used++];
    memcpy(branch->low, lows, kept * sizeof(uint64_t));
    memcpy(branch->child, children, kept * sizeof(void*));
    branch->count = kept;
    split->count = kBranchSlots + 1 - kept;
    memcpy(split->low, &lows[kept], split->count * sizeof(uint64_t));
    memcpy(split->child, &children[kept], split->count * sizeof(void*));
    newChild = split;
    newLow = split->low[0];
    leftChild = branch;
  }
  Branch* root = branches[used];
  root->count = 2;
  root->low[0] = 0;
  root->child[0] = leftChild;
  root->low[1] = newLow;
  root->child[1] = newChild;
  tree.root = root;
  ++tree.height;
  return true;
}

// Where an interval that begins at a sector belongs: its leaf and place
// there, and the intervals that begin last at or before it and first after
// it (null when none does).
template <typename Slot>
struct Neighbours {
  Leaf<Slot>* leaf;
  uint32_t at;
  Slot* previous;
  Slot* following;
};

template <typename Slot>
Neighbours<Slot> neighboursOf(const Tree& tree, uint64_t sector) {
  Neighbours<Slot> near{};
  near.leaf = descend<Slot>(tree, sector, nullptr);
  Leaf<Slot>& leaf = *near.leaf;
  near.at = beginningAtOrBefore(leaf, sector);
  if (near.at > 0) {
    near.previous = &leaf.slots[near.at - 1];
  } else if (leaf.prev != nullptr) {
    near.previous = &leaf.prev->slots[leaf.prev->count - 1];
  }
  if (near.at < leaf.count) {
    near.following = &leaf.slots[near.at];
  } else if (leaf.next != nullptr) {
    near.following = &leaf.next->slots[0];
  }
  return near;
}

// True when an interval of the tree covers a sector of [first, limit).
template <typename Slot>
bool coversIn(const Tree& tree, uint64_t first, uint64_t limit) {
  Neighbours<Slot> near = neighboursOf<Slot>(tree, first);
  return (near.previous != nullptr && limitOf(*near.previous) > first) ||
         (near.following != nullptr && firstOf(*near.following) < limit);
}

// Adds [first, limit) to the union the tree holds; first < limit. An
// interval that overlaps or touches the new one from before takes it in; so
// does the new one every interval that begins up to its limit. Each pass
// removes an interval, so the walk ends.
template <typename Slot>
bool addInterval(Tree& tree, uint64_t first, uint64_t limit) {
  // Mostly the new interval reaches no neighbour, or only the one before:
  // one way down serves.
  Neighbours<Slot> near = neighboursOf<Slot>(tree, first);
  Leaf<Slot>* leaf = near.leaf;
  uint32_t at = near.at;
  Slot* previous = near.previous;
  const Slot* following = near.following;
  if (following == nullptr || firstOf(*following) > limit) {
    if (previous != nullptr && limitOf(*previous) >= first) {
      if (limit > limitOf(*previous)) {
        setLimit(*previous, limit);
      }
      return true;
    }
    if (leaf->count < kLeafSlots<Slot>) {
      memmove(&leaf->slots[at + 1], &leaf->slots[at], (leaf->count - at) * sizeof(Slot));
      setSlot(leaf->slots[at], first, limit);
      ++leaf->count;
      return true;
    }
  }
  Slot* before = predecessor<Slot>(tree, first);
  bool widen = before != nullptr && limitOf(*before) >= first;
  if (widen) {
    first = firstOf(*before);
    limit = limitOf(*before) > limit ? limitOf(*before) : limit;
  }
  for (const Slot* next = successor<Slot>(tree, first); next != nullptr && firstOf(*next) <= limit;
       next = successor<Slot>(tree, first)) {
    limit = limitOf(*next) > limit ? limitOf(*next) : limit;
    if (!eraseInterval<Slot>(tree, firstOf(*next))) {
      break;
    }
  }
  if (widen) {
    setLimit(*predecessor<Slot>(tree, first), limit);
    return true;
  }
  return insertInterval<Slot>(tree, first, limit);
}

// The first sector at or after `sector` that the tree's intervals leave.
template <typename Slot>
uint64_t uncoveredIn(const Tree& tree, uint64_t sector) {
  const Slot* holder = predecessor<Slot>(tree, sector);
  return holder != nullptr && limitOf(*holder) > sector ? limitOf(*holder) : sector;
}

// The first sector of the first interval that begins after `sector`,
// UINT64_MAX when none does.
template <typename Slot>
uint64_t nextFirstIn(const Tree& tree, uint64_t sector) {
  const Slot* next = successor<Slot>(tree, sector);
  return next == nullptr ? UINT64_MAX : firstOf(*next);
}

}  // namespace

SkipIndex* createSkipIndex() {
  SkipIndex* index = static_cast<SkipIndex*>(malloc(sizeof(SkipIndex)));
  if (index == nullptr) {
    return nullptr;
  }
  if (!createTree<NarrowSlot>(index->narrow)) {
    free(index);
    return nullptr;
  }
  if (!createTree<WideSlot>(index->wide)) {
    freeNode<NarrowSlot>(index->narrow.root, index->narrow.height);
    free(index);
    return nullptr;
  }
  return index;
}

void destroySkipIndex(SkipIndex* index) {
  if (index == nullptr) {
    return;
  }
  freeNode<NarrowSlot>(index->narrow.root, index->narrow.height);
  freeNode<WideSlot>(index->wide.root, index->wide.height);
  free(index);
}

bool addToSkipIndex(SkipIndex& index, uint64_t first, uint64_t limit) {
  if (first >= limit) {
    return true;
  }
  if (first < kNarrowEnd &&
      !addInterval<NarrowSlot>(index.narrow, first, limit < kNarrowEnd ? limit : kNarrowEnd)) {
    return false;
  }
  return limit <= kNarrowEnd ||
         addInterval<WideSlot>(index.wide, first > kNarrowEnd ? first : kNarrowEnd, limit);
}

uint64_t firstUncovered(const SkipIndex& index, uint64_t sector) {
  if (sector < kNarrowEnd) {
    uint64_t uncovered = uncoveredIn<NarrowSlot>(index.narrow, sector);
    if (uncovered != kNarrowEnd) {
      return uncovered;
    }
    sector = kNarrowEnd;  // covered up to it: the wide part goes on from there
  }
  return uncoveredIn<WideSlot>(index.wide, sector);
}

bool coversAny(const SkipIndex& index, uint64_t first, uint64_t limit) {
  if (first >= limit) {
    return false;
  }
  if (first < kNarrowEnd &&
      coversIn<NarrowSlot>(index.narrow, first, limit < kNarrowEnd ? limit : kNarrowEnd)) {
    return true;
  }
  return limit > kNarrowEnd &&
         coversIn<WideSlot>(index.wide, first > kNarrowEnd ? first : kNarrowEnd, limit);
}

uint64_t nextCovered(const SkipIndex& index, uint64_t sector) {
  if (firstUncovered(index, sector) != sector) {
    return sector + 1 > sector ? sector + 1 : sector;
  }
  if (sector < kNarrowEnd) {
    uint64_t next = nextFirstIn<NarrowSlot>(index.narrow, sector);
    if (next != UINT64_MAX) {
      return next;
    }
  }
  return nextFirstIn<WideSlot>(index.wide, sector);
}
