// Write-behind of output files on POSIX: what the run gives a small output
// file is kept in the file's handle as a list of steps, and once the file
// is closed a writer thread makes those steps, in their order, and closes
// it. Where the directory allows it (filesMadeLater) the writer makes the
// file too: the caller only looks the name up and reserves it, so names are
// placed as they would be by making the file at once. What a full disk
// would refuse is made at once instead (askRoom), so that the run meets
// that refusal where it would without write-behind; what fails later (a
// disk gone bad) is told by writeBehindSucceeded.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/posix/posix_internal.h"

namespace {

constexpr uint64_t kFileBytes = 1 << 20;       // a file kept holds no more
constexpr uint64_t kQueuedBytes = 16 << 20;    // kept files waiting for a writer
constexpr size_t kQueuedFiles = 1024;          // files waiting for a writer, at most
constexpr uint64_t kRoomMargin = 64ull << 20;  // free bytes never counted on
constexpr uint64_t kBlockBytes = 4096;         // what a file's bytes are charged in
constexpr uint32_t kMaxWriters = 2;            // more gain nothing: the file system serializes them
constexpr size_t kWakeAt = 4;                  // queued files that wake an idle writer
constexpr uint64_t kInodeMargin = 1024;        // free inodes never counted on
constexpr size_t kPendingDirectories = 256;    // copies of directories' descriptors, at most

enum class StepKind : uint8_t { Bytes, Zeros, Times, Attributes };

struct Step {
  StepKind kind;
  uint64_t count;  // Bytes: how many, from `offset` of the file's bytes; Zeros: how many
  size_t offset;
  struct timespec times[2];
  DWORD attributes;
};

// A directory of the output in which kept files are still to be made: the
// names they take, so that nothing else takes them first.
using DirectoryKey = std::pair<dev_t, ino_t>;

struct PendingDirectory {
  DirectoryKey key;
  int fd;          // a copy of the directory's descriptor, kept while it is among the last used
  uint32_t files;  // kept files not yet made in it
  std::unordered_set<std::string> names;
};

}  // namespace

// The steps kept for one output file, made on `fd` once it is closed; a
// file not made yet (`fd` -1) is made first, as `name` in `directory`.
struct KeptFile {
  int fd = -1;
  PendingDirectory* directory = nullptr;
  std::string name;
  uint64_t tag = 0;
  uint64_t charged = 0;  // bytes of room charged for it
  uint64_t length = 0;   // bytes and zeros kept
  std::vector<Step> steps;
  std::vector<uint8_t> bytes;
};

namespace {

struct Writers {
  std::mutex lock;
  std::condition_variable work;  // a file queued, or the writers to end
  std::condition_variable done;  // a file written
  std::deque<KeptFile*> queue;
  uint64_t queuedBytes = 0;
  uint64_t busy = 0;     // files taken by a writer and not yet closed
  uint32_t idle = 0;     // writers waiting for work
  bool waiting = false;  // the run waits for a writer to finish a file
  uint64_t charged = 0;  // room charged by files kept, queued or being written
  bool failed = false;
  DWORD failure = ERROR_SUCCESS;
  uint64_t failedTag = 0;
  std::map<DirectoryKey, PendingDirectory*> pending;  // by the directory's identity
  std::vector<std::thread> threads;
};

Writers* writers = nullptr;  // null until started: every write is made at once
uint64_t room = 0;           // bytes that may still be charged before free space is asked again
uint64_t inodeRoom = 0;      // files that may still be made by the writers before that
uint64_t currentTag = 0;
// What the limit on open descriptors leaves for files waiting (each may
// hold its own) and for the copies of directories' descriptors, beside the
// directories the output tree holds (half of it, platform/posix/output_tree.cpp).
size_t queuedFilesLimit = kQueuedFiles;
size_t pendingDirectoriesLimit = kPendingDirectories;

// What a write that failed leaves behind, the earliest file's reason kept.
void noteFailure(Writers& pool, int error, uint64_t tag) {
  std::lock_guard<std::mutex> hold(pool.lock);
  if (!pool.failed || tag < pool.failedTag) {
    pool.failed = true;
    pool.failure = windowsCodeOfErrno(error);
    pool.failedTag = tag;
  }
}

// Makes one step on `fd` as WriteFile, appendZeros, SetFileTime and
// setOutputFileAttributes make it at once: 0 when it was made, else errno.
// A failed time or attribute is no failure, as for the caller of those.
int makeStep(int fd, const Step& step, const uint8_t* bytes) {
  switch (step.kind) {
    case StepKind::Bytes:
      return writeWhole(fd, bytes + step.offset, step.count);
    case StepKind::Zeros:
      return growFile(fd, step.count);
    case StepKind::Times:
      futimens(fd, step.times);
      return 0;
    case StepKind::Attributes:
      setFileAttributeBits(fd, step.attributes);
      return 0;
  }
  return 0;
}

// Makes the file of a kept file that the writers were to make: 0 or errno.
// Its name is no longer pending then.
int makeKeptFile(KeptFile& file) {
  if (file.fd >= 0) {
    return 0;
  }
  PendingDirectory* directory = file.directory;
  file.fd = openat(directory->fd, file.name.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  int error = file.fd < 0 ? errno : 0;
  std::lock_guard<std::mutex> hold(writers->lock);
  directory->names.erase(file.name);
  --directory->files;  // with none left it stays, idle, for the directory's next files
  file.directory = nullptr;
  if (writers->waiting) {
    writers->done.notify_all();
  }
  return error;
}

// Makes every step of `file` in order, up to the first that fails; 0 or
// that step's errno.
int makeSteps(const KeptFile& file) {
  for (const Step& step : file.steps) {
    int error = makeStep(file.fd, step, file.bytes.data());
    if (error != 0) {
      return error;
    }
  }
  return 0;
}

// A writer: takes a few queued files at a time, makes their steps and
// closes them, until it meets the null that ends the writers.
void writeKeptFiles(Writers* pool) {
  // Signals are the run's: an interruption reaches the thread that scans,
  // and no call here ends early for it.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  pthread_setname_np(pthread_self(), "tazzle-writer");
  constexpr size_t kTaken = 8;
  KeptFile* taken[kTaken];
  std::unique_lock<std::mutex> hold(pool->lock);
  for (;;) {
    if (pool->queue.empty()) {
      ++pool->idle;
      pool->work.wait(hold, [pool] { return !pool->queue.empty(); });
      --pool->idle;
    }
    size_t count = 0;
    while (count < kTaken && !pool->queue.empty() && pool->queue.front() != nullptr) {
      taken[count] = pool->queue.front();
      pool->queue.pop_front();
      pool->queuedBytes -= taken[count]->bytes.size();
      ++count;
    }
    if (count == 0) {
      return;  // the end: the null stays for the other writers
    }
    pool->busy += count;
    hold.unlock();
    uint64_t charged = 0;
    for (size_t i = 0; i < count; ++i) {
      KeptFile* file = taken[i];
      int error = makeKeptFile(*file);
      if (error == 0) {
        error = makeSteps(*file);
        close(file->fd);
      }
      if (error != 0) {
        noteFailure(*pool, error, file->tag);
      }
      charged += file->charged;
      delete file;
    }
    hold.lock();
    pool->charged -= charged;
    pool->busy -= count;
    if (pool->waiting) {
      pool->done.notify_all();
    }
  }
}

// Waits, with the lock held, until `ready` holds, the writers told to
// report each file they finish meanwhile and woken for files left queued.
template <typename Ready>
void waitForTheWriters(Writers& pool, std::unique_lock<std::mutex>& hold, Ready ready) {
  pool.waiting = true;
  pool.work.notify_all();
  pool.done.wait(hold, ready);
  pool.waiting = false;
}

// Waits, with the lock held, until no file is queued or being written.
void waitForWriters(Writers& pool, std::unique_lock<std::mutex>& hold) {
  waitForTheWriters(pool, hold, [&pool] { return pool.queue.empty() && pool.busy == 0; });
}

// Ends the writers at the process's end, everything closed before written.
void endWriters() {
  Writers* pool = writers;
  if (pool == nullptr) {
    return;
  }
  {
    std::unique_lock<std::mutex> hold(pool->lock);
    waitForWriters(*pool, hold);
    pool->queue.push_back(nullptr);
  }
  pool->work.notify_all();
  for (std::thread& thread : pool->threads) {
    thread.join();
  }
  for (auto& directory : pool->pending) {
    close(directory.second->fd);
    delete directory.second;
  }
  writers = nullptr;
  delete pool;
}

// Asks the file system of `fd` how much room it has left, less what is
// charged already: `room` and `inodeRoom` are half of what is beyond the
// margins. False when it can't be asked.
bool askRoom(int fd) {
  struct statvfs info;
  if (fstatvfs(fd, &info) != 0) {
    return false;
  }
  uint64_t available = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  uint64_t charged = 0;
  uint64_t files = 0;
  {
    std::lock_guard<std::mutex> hold(writers->lock);
    charged = writers->charged;
    for (const auto& directory : writers->pending) {
      files += directory.second->files;
    }
  }
  uint64_t usable = available > charged ? available - charged : 0;
  room = usable > kRoomMargin ? (usable - kRoomMargin) / 2 : 0;
  // A file system that counts no inodes (btrfs) makes them as it goes.
  uint64_t inodes = info.f_files == 0 ? UINT64_MAX / 4 : static_cast<uint64_t>(info.f_favail);
  uint64_t spare = inodes > files ? inodes - files : 0;
  inodeRoom = spare > kInodeMargin ? (spare - kInodeMargin) / 2 : 0;
  return true;
}

// Charges `count` more bytes of `file` (a file of `fd`) against the room
// the output has: false when they don't fit, and must be written at once.
// When the room charged so far runs out the file system is asked again.
bool chargeRoom(KeptFile& file, uint64_t count) {
  if (count > kFileBytes || file.length + count > kFileBytes) {
    return false;
  }
  // A file takes a block of its own however small, and its bytes whole
  // blocks; zeros count as bytes, since not every file system keeps holes.
  uint64_t total = file.length + count;
  uint64_t wanted = kBlockBytes + (total + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
  uint64_t cost = wanted - file.charged;
  if (cost > room && (!askRoom(file.fd >= 0 ? file.fd : file.directory->fd) || cost > room)) {
    return false;
  }
  room -= cost;
  file.charged = wanted;
  file.length = total;
  std::lock_guard<std::mutex> hold(writers->lock);
  writers->charged += cost;
  return true;
}

}  // namespace

void roomForWriteNow(int fd, uint64_t count) {
  if (writers == nullptr) {
    return;
  }
  uint64_t cost = (count + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
  if (cost <= room || (askRoom(fd) && cost <= room)) {
    room -= cost;
    return;
  }
  waitForWriteBehind();
}

namespace {

// Makes the steps kept so far at once and lets the handle write directly
// from then on. FALSE with the reason of the step that failed.
BOOL writeKeptNow(PosixHandle& handle) {
  KeptFile* file = handle.kept;
  handle.kept = nullptr;
  int error = makeKeptFile(*file);
  handle.fd = file->fd;
  if (error == 0) {
    roomForWriteNow(file->fd, file->length);
    error = makeSteps(*file);
  }
  {
    std::lock_guard<std::mutex> hold(writers->lock);
    writers->charged -= file->charged;
  }
  delete file;
  if (error != 0) {
    errno = error;
    return failWithErrno();
  }
  return TRUE;
}

Step* addStep(KeptFile& file, StepKind kind) {
  try {
    file.steps.push_back(Step{kind, 0, 0, {}, 0});
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return &file.steps.back();
}

}  // namespace

void startWriteBehind() {
  if (writers != nullptr) {
    return;
  }
  unsigned cores = std::thread::hardware_concurrency();
  uint32_t count = cores > 1 ? (cores - 1 < kMaxWriters ? cores - 1 : kMaxWriters) : 1;
  Writers* pool = new (std::nothrow) Writers;
  if (pool == nullptr) {
    return;
  }
  try {
    for (uint32_t i = 0; i < count; ++i) {
      pool->threads.emplace_back(writeKeptFiles, pool);
    }
  } catch (...) {
    // The threads that could be started do the work; with none at all
    // every write stays immediate.
    if (pool->threads.empty()) {
      delete pool;
      return;
    }
  }
  writers = pool;
  room = 0;
  inodeRoom = 0;
  struct rlimit limit;
  rlim_t usable = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                      ? limit.rlim_cur
                      : 8192;
  rlim_t spare = usable > 128 ? (usable - 64) / 4 : 16;
  queuedFilesLimit = spare < kQueuedFiles ? (spare < 16 ? 16 : spare) : kQueuedFiles;
  pendingDirectoriesLimit =
      spare / 2 < kPendingDirectories ? (spare / 2 < 8 ? 8 : spare / 2) : kPendingDirectories;
  static bool endsWithTheProcess = false;
  if (!endsWithTheProcess) {
    endsWithTheProcess = atexit(endWriters) == 0;
  }
}

void stopWriteBehind() { endWriters(); }

void tagOutputFiles(uint64_t tag) { currentTag = tag; }

BOOL writeBehindSucceeded(uint64_t* failedTag) {
  if (writers == nullptr) {
    return TRUE;
  }
  std::lock_guard<std::mutex> hold(writers->lock);
  if (!writers->failed) {
    return TRUE;
  }
  if (failedTag != nullptr) {
    *failedTag = writers->failedTag;
  }
  SetLastError(writers->failure);
  return FALSE;
}

BOOL finishWriteBehind(uint64_t* failedTag) {
  waitForWriteBehind();
  return writeBehindSucceeded(failedTag);
}

void waitForWriteBehind() {
  if (writers != nullptr) {
    std::unique_lock<std::mutex> hold(writers->lock);
    waitForWriters(*writers, hold);
  }
}

void keepOutputFile(PosixHandle& handle) {
  if (writers == nullptr) {
    return;
  }
  KeptFile* file = new (std::nothrow) KeptFile;
  if (file != nullptr) {
    file->fd = handle.fd;
    file->tag = currentTag;
  }
  handle.kept = file;
}

int keepBytes(PosixHandle& handle, const void* bytes, uint64_t count) {
  KeptFile& file = *handle.kept;
  if (chargeRoom(file, count)) {
    size_t offset = file.bytes.size();
    Step* step = addStep(file, bytes != nullptr ? StepKind::Bytes : StepKind::Zeros);
    if (step != nullptr) {
      step->count = count;
      step->offset = offset;
      if (bytes == nullptr) {
        return 1;
      }
      try {
        file.bytes.insert(file.bytes.end(), static_cast<const uint8_t*>(bytes),
                          static_cast<const uint8_t*>(bytes) + count);
        return 1;
      } catch (const std::bad_alloc&) {
        file.steps.pop_back();
      }
    }
  }
  return writeKeptNow(handle) ? 0 : -1;
}

bool keepTimes(PosixHandle& handle, const struct timespec times[2]) {
  Step* step = addStep(*handle.kept, StepKind::Times);
  if (step == nullptr) {
    return false;
  }
  step->times[0] = times[0];
  step->times[1] = times[1];
  return true;
}

bool keepAttributes(PosixHandle& handle, DWORD attributes) {
  Step* step = addStep(*handle.kept, StepKind::Attributes);
  if (step == nullptr) {
    return false;
  }
  step->attributes = attributes;
  return true;
}

BOOL settleOutputFile(PosixHandle& handle) {
  return handle.kept == nullptr ? TRUE : writeKeptNow(handle);
}

void closeKeptFile(PosixHandle& handle) {
  KeptFile* file = handle.kept;
  handle.kept = nullptr;
  std::unique_lock<std::mutex> hold(writers->lock);
  auto roomInQueue = [file] {
    return writers->queue.size() < queuedFilesLimit &&
           writers->queuedBytes + file->bytes.size() <= kQueuedBytes;
  };
  if (!roomInQueue()) {
    waitForTheWriters(*writers, hold, roomInQueue);
  }
  writers->queue.push_back(file);
  writers->queuedBytes += file->bytes.size();
  // A writer is woken only when every busy one has work beside this file:
  // most files are taken by a writer that is still running.
  bool wake = writers->idle != 0 && writers->queue.size() > kWakeAt;
  hold.unlock();
  if (wake) {
    writers->work.notify_one();
  }
}

namespace {

// File systems that take every name a lookup takes, tell names apart byte
// by byte and refuse a new file only for want of room or rights: there a
// lookup that finds no entry says what O_EXCL would.
bool plainFileSystem(long type) {
  return type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC ||
         type == TMPFS_MAGIC;
}

// Whether the writers may make the files of `parent`: a directory this
// process may write in, on a plain file system, whose names are not folded
// to one case. Asked once for each open directory; its identity with it.
bool filesMadeLater(const OutputDirectory* parent) {
  if (parent->later < 0) {
    parent->later = 0;
    struct stat info;
    struct statfs system;
    if (fstat(parent->fd, &info) == 0 && fstatfs(parent->fd, &system) == 0 &&
        plainFileSystem(static_cast<long>(system.f_type)) &&
        faccessat(parent->fd, ".", W_OK | X_OK, AT_EACCESS) == 0) {
      parent->device = info.st_dev;
      parent->inode = info.st_ino;
      // Only ext4 and tmpfs fold case, by a flag read through a
      // descriptor that may read; one that can't be had counts as folded.
      long type = static_cast<long>(system.f_type);
      bool folded = false;
      if (type == EXT4_SUPER_MAGIC || type == TMPFS_MAGIC) {
        int fd = openat(parent->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        folded =
            fd < 0 || (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0);
        if (fd >= 0) {
          close(fd);
        }
      }
      parent->later = folded ? 0 : 1;
    }
  }
  return parent->later > 0;
}

// Lets go of one directory with no file pending, when there is one: true.
// The lock is held.
bool dropIdleDirectory() {
  for (auto i = writers->pending.begin(); i != writers->pending.end(); ++i) {
    if (i->second->files == 0) {
      close(i->second->fd);
      delete i->second;
      writers->pending.erase(i);
      return true;
    }
  }
  return false;
}

// The directory's pending names, created for a new file when `make`; null
// when there are none (or no memory for them). The lock is held.
PendingDirectory* pendingOf(const OutputDirectory* parent, bool make) {
  auto found = writers->pending.find(DirectoryKey(parent->device, parent->inode));
  if (found != writers->pending.end() || !make) {
    return found != writers->pending.end() ? found->second : nullptr;
  }
  PendingDirectory* directory = new (std::nothrow) PendingDirectory;
  if (directory == nullptr) {
    return nullptr;
  }
  directory->key = DirectoryKey(parent->device, parent->inode);
  directory->fd = fcntl(parent->fd, F_DUPFD_CLOEXEC, 0);
  directory->files = 0;
  if (directory->fd < 0) {
    delete directory;
    return nullptr;
  }
  try {
    writers->pending[directory->key] = directory;
  } catch (const std::bad_alloc&) {
    close(directory->fd);
    delete directory;
    return nullptr;
  }
  return directory;
}

}  // namespace

bool entryPending(const OutputDirectory* parent, const std::string& name) {
  if (writers == nullptr || !filesMadeLater(parent)) {
    return false;  // no kept file is made in a directory the writers make none in
  }
  std::lock_guard<std::mutex> hold(writers->lock);
  PendingDirectory* directory = pendingOf(parent, false);
  return directory != nullptr && directory->names.count(name) != 0;
}

int keepNewOutputFile(const OutputDirectory* parent, const std::string& name, HANDLE* file) {
  if (writers == nullptr || !filesMadeLater(parent)) {
    return 0;
  }
  // Pending names first: only this thread reserves them, so a name not
  // pending now is made by no writer later, and the lookup after tells the
  // rest. The other way round, a writer could make the name in between.
  if (entryPending(parent, name)) {
    SetLastError(ERROR_FILE_EXISTS);
    return -1;
  }
  struct stat info;
  if (fstatat(parent->fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    SetLastError(ERROR_FILE_EXISTS);
    return -1;
  }
  if (errno != ENOENT) {
    return 0;  // the system's own answer, made at once
  }
  if (inodeRoom == 0 && (!askRoom(parent->fd) || inodeRoom == 0)) {
    waitForWriteBehind();  // the files before it are made first, as they come
    return 0;
  }
  KeptFile* kept = new (std::nothrow) KeptFile;
  if (kept == nullptr) {
    return 0;
  }
  kept->tag = currentTag;
  {
    std::unique_lock<std::mutex> hold(writers->lock);
    // The copies of directories' descriptors are bounded: an idle one is
    // let go for a new one, or the run waits for a writer to leave one idle.
    if (pendingOf(parent, false) == nullptr && writers->pending.size() >= pendingDirectoriesLimit &&
        !dropIdleDirectory()) {
      waitForTheWriters(*writers, hold, [] { return dropIdleDirectory(); });
    }
    PendingDirectory* directory = pendingOf(parent, true);
    try {
      if (directory != nullptr) {
        kept->name = name;
        directory->names.insert(name);
      }
    } catch (const std::bad_alloc&) {
      directory = nullptr;  // a directory just made for it stays empty until then
    }
    if (directory == nullptr) {
      delete kept;
      return 0;
    }
    ++directory->files;
    kept->directory = directory;
  }
  HANDLE handle = newHandle(-1, false, 0);
  if (handle == INVALID_HANDLE_VALUE) {
    PosixHandle none{-1, false, 0, 0, nullptr, kept};
    writeKeptNow(none);  // the name reserved is made, and closed again
    close(none.fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  --inodeRoom;
  static_cast<PosixHandle*>(handle)->kept = kept;
  *file = handle;
  return 1;
}
