// The memory the output tree keeps per directory: DIRECTORIES directories
// placed as a run places them (each for a record of its own sector, nested
// ten to a parent, names of 8 to 20 units), made for real in a scratch
// directory on a memory file system where one is there (/dev/shm).
//
//   tree_bench [DIRECTORIES [SCRATCH]]     (default: 1000000, /dev/shm)
//
// Prints one line: the heap the tree holds once every directory is placed
// and looked up again (mallinfo2), the program's growth in peak resident
// memory (getrusage), both per directory, and the seconds taken.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "recover/output_tree.h"

namespace {

constexpr uint32_t kFanOut = 10;
constexpr uint32_t kNameUnits = 300;

long peakKilobytes() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The bytes allocated, from the heap and in blocks mapped apart.
size_t heapBytes() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Directory i's name: "d", its number, and letters to a length of 8 to 20
// units that varies from one directory to the next.
void nameOf(uint32_t i, WCHAR* name) {
  char text[32];
  int length = snprintf(text, sizeof text, "d%u", i);
  int wanted = 8 + static_cast<int>((i * 2654435761u) >> 28) % 13;
  for (; length < wanted; ++length) {
    text[length] = static_cast<char>('a' + (i + static_cast<uint32_t>(length)) % 26);
  }
  for (int k = 0; k < length; ++k) {
    name[k] = static_cast<WCHAR>(text[k]);
  }
  name[length] = 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t count = argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)) : 1000000;
  std::string base = argc > 2 ? argv[2] : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  std::string scratch = base + "/tazzle-tree-bench-XXXXXX";
  if (count == 0 || mkdtemp(&scratch[0]) == nullptr) {
    perror("scratch directory");
    return 2;
  }
  PlacedDirectory** placed = static_cast<PlacedDirectory**>(calloc(count, sizeof *placed));
  OutputDirectory* root = openOutputRoot(scratch.c_str());
  if (placed == nullptr || root == nullptr) {
    fprintf(stderr, "cannot open %s\n", scratch.c_str());
    return 2;
  }
  // The array of results above is the bench's own: counted before.
  memset(placed, 0xFF, count * sizeof *placed);
  long peakBefore = peakKilobytes();
  size_t heapBefore = heapBytes();
  auto start = std::chrono::steady_clock::now();
  OutputTree* tree = createOutputTree(root);
  int result = 0;
  WCHAR name[kNameUnits];
  for (uint32_t i = 0; i < count && tree != nullptr; ++i) {
    // Directory i sits in directory (i - 1) / 10 (the first ones in the root).
    PlacedDirectory* parent = i < kFanOut ? nullptr : placed[i / kFanOut - 1];
    nameOf(i, name);
    bool created = false;
    if (placeDirectory(*tree, parent, 1000 + 2 * static_cast<uint64_t>(i), name, kNameUnits,
                       placed[i], created) != Placement::Made ||
        !created) {
      fprintf(stderr, "directory %u not made (%lu)\n", i,
              static_cast<unsigned long>(GetLastError()));
      result = 2;
      break;
    }
  }
  // Each record found again, as later records of the same parent find it.
  RecordPlacement placement;
  for (uint32_t i = 0; i < count && result == 0; ++i) {
    if (!placedRecord(*tree, 1000 + 2 * static_cast<uint64_t>(i), placement) ||
        placement.placed != placed[i]) {
      fprintf(stderr, "record of directory %u not found\n", i);
      result = 2;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t heap = heapBytes() - heapBefore;
  long peak = peakKilobytes() - peakBefore;
  if (result == 0) {
    printf(
        "output tree of %u directories: %.1f MiB of heap, %.1f bytes a directory; peak resident "
        "memory %.1f MiB more, %.1f bytes a directory; %.2f s\n",
        count, heap / 1048576.0, static_cast<double>(heap) / count, peak / 1024.0,
        peak * 1024.0 / count, seconds);
  }
  destroyOutputTree(tree);
  closeOutputDirectory(root);
  free(placed);
  std::string cleanup = "rm -rf '" + scratch + "'";
  return system(cleanup.c_str()) == 0 ? result : 2;
}
