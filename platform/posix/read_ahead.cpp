// Read-ahead of the drive under recovery.
//
// While the drive cache asks for it (the first pass, which only reads), a
// stretch read in turn through the cache's stream window is read up to
// 16 MiB ahead, up to the limit the cache was told, by four helper threads,
// a MiB a read, into the system's page cache only: a disk serves several
// reads at once faster than one after the other when the bytes are not
// cached (the first pass over 4.4 GiB took 1.0-1.5 s so, against 1.3-2.9 s
// alone), and the pass's own reads then find them there. Nothing at or
// beyond the limit is read. The helpers read through a descriptor of their
// own (the drive opened again, read-only, through /proc/self/fd), so that
// the system's own read-ahead for the scan's descriptor still sees one
// reader going on in turn. A read that fails ends the read-ahead of the
// drive: a failing disk is asked for a bad sector at most once ahead of the
// pass, which then meets it as it would without helpers.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/drive_reads.h"
#include "platform/posix/posix_internal.h"

namespace {

constexpr uint64_t kPiece = uint64_t{1} << 20;   // one helper's read
constexpr uint64_t kAhead = uint64_t{16} << 20;  // how far the helpers go past the scan
constexpr unsigned kHelpers = 4;

struct ReadAhead {
  std::mutex lock;
  std::condition_variable work;
  HANDLE drive = nullptr;  // the drive read ahead
  int fd = -1;             // the helpers' descriptor of it
  bool ownFd = false;      // `fd` was opened here (else it is the drive's own)
  uint64_t size = 0;       // bytes of the drive
  uint64_t reached = 0;    // where the scan's reads have come to
  uint64_t limit = 0;      // how far they go on in turn
  uint64_t next = 0;       // the next byte a helper reads from
  bool failed = false;     // a read failed: no more read-ahead of this drive
  bool ending = false;     // the helpers are to end
  uint64_t told = 0;       // `reached` as last told, kept by the scanning thread alone
  uint64_t toldLimit = 0;  // `limit` as last told, likewise
  std::vector<std::thread> helpers;
};

ReadAhead* current = nullptr;  // the read-ahead of the open drive, if any

// The end of what the helpers may read now.
uint64_t aheadLimit(const ReadAhead& ahead) {
  uint64_t end = ahead.reached + kAhead;
  end = end < ahead.limit ? end : ahead.limit;
  return end < ahead.size ? end : ahead.size;
}

// True when the helpers have work: half the look-ahead unread, or the rest
// of the stretch. Woken for less, four threads would wake at every MiB the
// pass reads (a tenth of a 4 GiB pass from the cache went into that).
bool workWaits(const ReadAhead& ahead) {
  uint64_t end = aheadLimit(ahead);
  if (ahead.failed || ahead.next >= end) {
    return false;
  }
  return end - ahead.next >= kAhead / 2 || end == ahead.limit || end == ahead.size;
}

// A helper: takes the next piece, reads it, and again, until told to end.
void readPieces(ReadAhead* ahead, void* buffer) {
  // Signals are the run's: an interruption reaches the thread that scans.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  pthread_setname_np(pthread_self(), "tazzle-reader");
  std::unique_lock<std::mutex> hold(ahead->lock);
  for (;;) {
    ahead->work.wait(hold, [ahead] { return ahead->ending || workWaits(*ahead); });
    if (ahead->ending) {
      break;
    }
    uint64_t first = ahead->next;
    uint64_t end = aheadLimit(*ahead);
    uint64_t count = end - first < kPiece ? end - first : kPiece;
    ahead->next = first + count;
    int fd = ahead->fd;
    hold.unlock();
    uint64_t done = 0;
    bool failed = false;
    // A piece whose first page the system's cache holds already is taken
    // for held: read again it would only be copied once more (a warm 4 GiB
    // pass took 0.41 s so, 0.36 without the copies, 0.33 without helpers).
    // Where the system can't tell (no RWF_NOWAIT), the piece is read.
    if (count >= 4096 && posixCalls.aheadHeld(fd, static_cast<off_t>(first), buffer)) {
      done = count;
    }
    while (done < count) {
      ssize_t got = posixCalls.aheadPread(fd, static_cast<char*>(buffer) + done, count - done,
                                          static_cast<off_t>(first + done));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      failed = got < 0;
      if (got <= 0) {
        break;
      }
      done += static_cast<uint64_t>(got);
    }
    hold.lock();
    ahead->failed = ahead->failed || failed;
  }
  free(buffer);
}

// The read-ahead of `handle`'s drive with its helpers running; null when
// not even one helper could be had.
ReadAhead* startReadingAhead(HANDLE drive, const PosixHandle& handle) {
  ReadAhead* ahead = new (std::nothrow) ReadAhead;
  if (ahead == nullptr) {
    return nullptr;
  }
  ahead->drive = drive;
  ahead->size = handle.driveSize;
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", handle.fd);
  ahead->fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  ahead->ownFd = ahead->fd >= 0;
  if (!ahead->ownFd) {
    ahead->fd = handle.fd;  // without /proc: the scan's own descriptor
  }
  for (unsigned i = 0; i < kHelpers; ++i) {
    void* buffer = nullptr;
    if (posix_memalign(&buffer, 4096, kPiece) != 0) {
      break;
    }
    try {
      ahead->helpers.emplace_back(readPieces, ahead, buffer);
    } catch (const std::system_error&) {
      free(buffer);
      break;
    } catch (const std::bad_alloc&) {
      free(buffer);
      break;
    }
  }
  if (ahead->helpers.empty()) {
    if (ahead->ownFd) {
      close(ahead->fd);
    }
    delete ahead;
    return nullptr;
  }
  return ahead;
}

}  // namespace

bool pageHeld(int fd, off_t offset, void* buffer) {
  struct iovec probe = {buffer, 4096};
  return preadv2(fd, &probe, 1, offset, RWF_NOWAIT) == 4096;
}

void readDriveAhead(HANDLE drive, uint64_t offset, uint64_t limit) {
  if (current != nullptr && current->drive != drive) {
    stopReadingAhead(current->drive);
  }
  if (current == nullptr) {
    // A stretch shorter than a piece is the system's own read-ahead's.
    PosixHandle* handle = handleOf(drive);
    if (limit <= offset || limit - offset < kPiece || handle == nullptr || !handle->drive) {
      return;
    }
    current = startReadingAhead(drive, *handle);
    if (current == nullptr) {
      return;
    }
  }
  // Going on in turn within a quarter of the look-ahead of what the helpers
  // were told last changes nothing they would wake for: not told (every
  // MiB, the lock taken against four helpers cost a third of a pass read
  // from the cache).
  if (limit == current->toldLimit && offset >= current->told &&
      offset - current->told < kAhead / 4) {
    return;
  }
  current->told = offset;
  current->toldLimit = limit;
  std::lock_guard<std::mutex> hold(current->lock);
  // Read on from where the scan is when it went back or got past the
  // helpers; pieces read already behind it are the system's to keep.
  if (offset < current->reached || offset > current->next) {
    current->next = offset;
  }
  current->reached = offset;
  current->limit = limit;
  if (workWaits(*current)) {
    current->work.notify_all();
  }
}

void stopReadingAhead(HANDLE drive) {
  if (current == nullptr || current->drive != drive) {
    return;
  }
  {
    std::lock_guard<std::mutex> hold(current->lock);
    current->ending = true;
  }
  current->work.notify_all();
  for (std::thread& helper : current->helpers) {
    helper.join();
  }
  if (current->ownFd) {
    close(current->fd);
  }
  delete current;
  current = nullptr;
}
