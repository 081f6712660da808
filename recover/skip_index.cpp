#include "recover/skip_index.h"

#include <cstdlib>
#include <cstring>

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

constexpr uint32_t kLeafSlots = 126;    // a leaf fills about 2 KiB
constexpr uint32_t kBranchSlots = 127;  // so does a branch
constexpr uint32_t kMaxHeight = 24;     // 63 children a level at least: far past 2^64 leaves

struct Interval {
  uint64_t first;
  uint64_t limit;
};

struct Leaf {
  Leaf* prev;
  Leaf* next;
  uint32_t count;
  Interval slots[kLeafSlots];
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

}  // namespace

// Intervals neither overlap nor touch, so the limit of the interval that
// holds a sector is never covered itself.
struct SkipIndex {
  void* root;       // a Leaf when height is 0, else a Branch
  uint32_t height;  // levels of branches above the leaves
};

namespace {

// The number of slots of `leaf` whose interval begins at or before `sector`.
uint32_t beginningAtOrBefore(const Leaf& leaf, uint64_t sector) {
  uint32_t low = 0;
  uint32_t high = leaf.count;
  while (low < high) {
    uint32_t middle = low + (high - low) / 2;
    if (leaf.slots[middle].first <= sector) {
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

Leaf* descend(const SkipIndex& index, uint64_t sector, Path* path) {
  void* node = index.root;
  for (uint32_t level = 0; level < index.height; ++level) {
    Branch* branch = static_cast<Branch*>(node);
    uint32_t at = childFor(*branch, sector);
    if (path != nullptr) {
      path->node[level] = branch;
      path->at[level] = at;
    }
    node = branch->child[at];
  }
  return static_cast<Leaf*>(node);
}

// The interval that begins last at or before `sector`; null when none does.
Interval* predecessor(const SkipIndex& index, uint64_t sector) {
  Leaf* leaf = descend(index, sector, nullptr);
  uint32_t before = beginningAtOrBefore(*leaf, sector);
  if (before > 0) {
    return &leaf->slots[before - 1];
  }
  return leaf->prev == nullptr ? nullptr : &leaf->prev->slots[leaf->prev->count - 1];
}

// The interval that begins first after `sector`; null when none does.
const Interval* successor(const SkipIndex& index, uint64_t sector) {
  const Leaf* leaf = descend(index, sector, nullptr);
  uint32_t before = beginningAtOrBefore(*leaf, sector);
  if (before < leaf->count) {
    return &leaf->slots[before];
  }
  return leaf->next == nullptr ? nullptr : &leaf->next->slots[0];
}

void freeNode(void* node, uint32_t height) {
  if (height > 0) {
    Branch* branch = static_cast<Branch*>(node);
    for (uint32_t i = 0; i < branch->count; ++i) {
      freeNode(branch->child[i], height - 1);
    }
  }
  free(node);
}

// Removes the interval that begins at `first`; false when none does.
bool eraseInterval(SkipIndex& index, uint64_t first) {
  Path path;
  Leaf* leaf = descend(index, first, &path);
  uint32_t before = beginningAtOrBefore(*leaf, first);
  if (before == 0 || leaf->slots[before - 1].first != first) {
    return false;
  }
  uint32_t at = before - 1;
  memmove(&leaf->slots[at], &leaf->slots[at + 1], (leaf->count - at - 1) * sizeof(Interval));
  --leaf->count;
  if (leaf->count > 0 || index.height == 0) {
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
  for (uint32_t level = index.height; level-- > 0;) {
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
  while (index.height > 0 && static_cast<Branch*>(index.root)->count == 1) {
    Branch* root = static_cast<Branch*>(index.root);
    index.root = root->child[0];
    --index.height;
    free(root);
  }
  return true;
}

// Places [first, limit), which neither overlaps nor touches an interval of
// the index. False, the index unchanged, when memory for a split runs out.
bool insertInterval(SkipIndex& index, uint64_t first, uint64_t limit) {
  Path path;
  Leaf* leaf = descend(index, first, &path);
  uint32_t at = beginningAtOrBefore(*leaf, first);
  if (leaf->count < kLeafSlots) {
    memmove(&leaf->slots[at + 1], &leaf->slots[at], (leaf->count - at) * sizeof(Interval));
    leaf->slots[at] = Interval{first, limit};
    ++leaf->count;
    return true;
  }
  // A full leaf splits, and every full branch above it; the nodes are all
  // taken before anything moves.
  uint32_t fullBranches = 0;
  while (fullBranches < index.height &&
         path.node[index.height - 1 - fullBranches]->count == kBranchSlots) {
    ++fullBranches;
  }
  bool newRoot = fullBranches == index.height;
  if (newRoot && index.height == kMaxHeight) {
    return false;
  }
  uint32_t branchesNeeded = fullBranches + (newRoot ? 1 : 0);
  Leaf* right = static_cast<Leaf*>(malloc(sizeof(Leaf)));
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
  Interval all[kLeafSlots + 1];
  memcpy(all, leaf->slots, at * sizeof(Interval));
  all[at] = Interval{first, limit};
  memcpy(&all[at + 1], &leaf->slots[at], (kLeafSlots - at) * sizeof(Interval));
  uint32_t keep = at == kLeafSlots ? kLeafSlots : (kLeafSlots + 1) / 2;
  memcpy(leaf->slots, all, keep * sizeof(Interval));
  leaf->count = keep;
  right->count = kLeafSlots + 1 - keep;
  memcpy(right->slots, &all[keep], right->count * sizeof(Interval));
  right->prev = leaf;
  right->next = leaf->next;
  if (leaf->next != nullptr) {
    leaf->next->prev = right;
  }
  leaf->next = right;

  // The new node and its separator go into the branch above, which may
  // split in turn.
  void* newChild = right;
  uint64_t newLow = right->slots[0].first;
  void* leftChild = leaf;
  uint32_t used = 0;
  for (uint32_t level = index.height; level-- > 0;) {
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
  index.root = root;
  ++index.height;
  return true;
}

}  // namespace

SkipIndex* createSkipIndex() {
  SkipIndex* index = static_cast<SkipIndex*>(malloc(sizeof(SkipIndex)));
  Leaf* leaf = static_cast<Leaf*>(malloc(sizeof(Leaf)));
  if (index == nullptr || leaf == nullptr) {
    free(index);
    free(leaf);
    return nullptr;
  }
  leaf->prev = nullptr;
  leaf->next = nullptr;
  leaf->count = 0;
  index->root = leaf;
  index->height = 0;
  return index;
}

void destroySkipIndex(SkipIndex* index) {
  if (index == nullptr) {
    return;
  }
  freeNode(index->root, index->height);
  free(index);
}

bool addToSkipIndex(SkipIndex& index, uint64_t first, uint64_t limit) {
  if (first >= limit) {
    return true;
  }
  // An interval that overlaps or touches the new one from before takes it
  // in; so does the new one every interval that begins up to its limit.
  // Each pass removes an interval, so the walk ends.
  Interval* before = predecessor(index, first);
  bool widen = before != nullptr && before->limit >= first;
  if (widen) {
    first = before->first;
    limit = before->limit > limit ? before->limit : limit;
  }
  for (const Interval* next = successor(index, first); next != nullptr && next->first <= limit;
       next = successor(index, first)) {
    limit = next->limit > limit ? next->limit : limit;
    if (!eraseInterval(index, next->first)) {
      break;
    }
  }
  if (widen) {
    predecessor(index, first)->limit = limit;
    return true;
  }
  return insertInterval(index, first, limit);
}

uint64_t firstUncovered(const SkipIndex& index, uint64_t sector) {
  const Interval* holder = predecessor(index, sector);
  return holder != nullptr && holder->limit > sector ? holder->limit : sector;
}

bool coversAny(const SkipIndex& index, uint64_t first, uint64_t limit) {
  if (first >= limit) {
    return false;
  }
  if (firstUncovered(index, first) != first) {
    return true;
  }
  const Interval* next = successor(index, first);
  return next != nullptr && next->first < limit;
}

uint64_t nextCovered(const SkipIndex& index, uint64_t sector) {
  if (firstUncovered(index, sector) != sector) {
    return sector + 1 > sector ? sector + 1 : sector;
  }
  const Interval* next = successor(index, sector);
  return next == nullptr ? UINT64_MAX : next->first;
}
