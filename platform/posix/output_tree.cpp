// The output tree on POSIX: each directory is an open descriptor, and every
// entry is made or opened relative to its parent's descriptor with
// O_NOFOLLOW, so a symbolic link already in the tree is never followed. The
// attribute bits of the recovered entries: read-only in the mode, hidden,
// system and archive in the extended attribute where Wine and Samba look.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/posix/posix_internal.h"
#include "platform/unicode.h"

namespace {

OutputDirectory* newDirectory(int fd) {
  OutputDirectory* directory = static_cast<OutputDirectory*>(malloc(sizeof(OutputDirectory)));
  if (directory == nullptr) {
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  directory->fd = fd;
  directory->later = -1;
  directory->device = 0;
  directory->inode = 0;
  return directory;
}

// Hidden, system and archive of `attributes` on the open file or directory.
BOOL setDosAttribute(int fd, DWORD attributes) {
  constexpr DWORD kDosBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  if ((attributes & kDosBits) == 0) {
    return TRUE;
  }
  char text[16];
  int length = snprintf(text, sizeof text, "0x%x", attributes);
  if (fsetxattr(fd, "user.DOSATTRIB", text, static_cast<size_t>(length), 0) != 0 &&
      errno != ENOTSUP) {
    return failWithErrno();
  }
  return TRUE;
}

}  // namespace

OutputDirectory* openOutputRoot(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    failWithErrno();
    return nullptr;
  }
  // Entries must be made in it: a directory the run may only read, or one
  // on a read-only file system, is refused here, before the drive is read.
  if (faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    failWithErrno();
    close(fd);
    return nullptr;
  }
  return newDirectory(fd);
}

OutputDirectory* openOutputDirectory(const OutputDirectory* parent, const WCHAR* name) {
  std::string bytes = utf16ToUtf8(name);
  if (entryPending(parent, bytes)) {
    SetLastError(ERROR_DIRECTORY);  // a file the writers are still to make
    return nullptr;
  }
  // O_PATH: a directory of the tree needs no read rights to be entered.
  int fd = openat(parent->fd, bytes.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) {
      SetLastError(ERROR_DIRECTORY);  // a file, a link or another kind of entry
    } else {
      failWithErrno();
    }
    return nullptr;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
    close(fd);
    SetLastError(ERROR_DIRECTORY);
    return nullptr;
  }
  return newDirectory(fd);
}

OutputDirectory* createOutputDirectory(const OutputDirectory* parent, const WCHAR* name) {
  std::string bytes = utf16ToUtf8(name);
  if (entryPending(parent, bytes)) {
    errno = EEXIST;
    failWithErrno();
    return nullptr;
  }
  if (mkdirat(parent->fd, bytes.c_str(), 0777) != 0) {
    failWithErrno();
    return nullptr;
  }
  int fd = openat(parent->fd, bytes.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    failWithErrno();
    return nullptr;
  }
  return newDirectory(fd);
}

BOOL setOutputDirectoryAttributes(const OutputDirectory* directory, DWORD attributes) {
  // A read-only directory keeps its write bits, so that its entries can be
  // made; only the other bits are recorded. Opened again, since a directory
  // entered is held without read rights.
  int fd = openat(directory->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return failWithErrno();
  }
  BOOL result = setDosAttribute(fd, attributes);
  close(fd);
  return result;
}

uint32_t heldDirectoryBudget() {
  constexpr rlim_t kWanted = 4096;
  constexpr rlim_t kKeptFree = 64;  // the drive, the log, a file and its streams, the system's own
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 16;
  }
  rlim_t wanted = 2 * kWanted;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlim_t raised =
        limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
    if (raised > limit.rlim_cur) {
      struct rlimit higher = {raised, limit.rlim_max};
      if (setrlimit(RLIMIT_NOFILE, &higher) == 0) {
        limit.rlim_cur = raised;
      }
    }
  }
  rlim_t usable = limit.rlim_cur == RLIM_INFINITY ? wanted : limit.rlim_cur;
  rlim_t budget = usable > 2 * kKeptFree ? (usable - kKeptFree) / 2 : 16;
  return static_cast<uint32_t>(budget < kWanted ? (budget < 16 ? 16 : budget) : kWanted);
}

void closeOutputDirectory(OutputDirectory* directory) {
  if (directory != nullptr) {
    close(directory->fd);
    free(directory);
  }
}

HANDLE createOutputFile(const OutputDirectory* parent, const WCHAR* name) {
  std::string bytes = utf16ToUtf8(name);
  HANDLE kept = INVALID_HANDLE_VALUE;
  int later = keepNewOutputFile(parent, bytes, &kept);
  if (later != 0) {
    return later > 0 ? kept : INVALID_HANDLE_VALUE;
  }
  // O_EXCL fails on any entry of that name, a symbolic link included.
  int fd =
      openat(parent->fd, bytes.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    failWithErrno();
    return INVALID_HANDLE_VALUE;
  }
  HANDLE file = newHandle(fd, false, 0);
  if (file != INVALID_HANDLE_VALUE) {
    keepOutputFile(*static_cast<PosixHandle*>(file));
  }
  return file;
}

BOOL linkOutputFile(const OutputDirectory* existingParent, const WCHAR* existing,
                    const OutputDirectory* parent, const WCHAR* name) {
  waitForWriteBehind();  // the file linked to is there
  std::string from = utf16ToUtf8(existing);
  std::string to = utf16ToUtf8(name);
  // Without AT_SYMLINK_FOLLOW a link in the place of `existing` is linked
  // as itself, never followed; the new name is never replaced.
  if (linkat(existingParent->fd, from.c_str(), parent->fd, to.c_str(), 0) != 0) {
    return failWithErrno();
  }
  return TRUE;
}

BOOL setFileAttributeBits(int fd, DWORD attributes) {
  BOOL result = setDosAttribute(fd, attributes);
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    // The open descriptor can still write: rights are checked on opening.
    struct stat info;
    if (fstat(fd, &info) != 0 || fchmod(fd, info.st_mode & 07555) != 0) {
      result = failWithErrno();
    }
  }
  return result;
}

BOOL setOutputFileAttributes(HANDLE file, DWORD attributes) {
  PosixHandle* handle = handleOf(file);
  if (handle == nullptr) {
    return FALSE;
  }
  if (handle->drive) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (handle->kept != nullptr) {
    if (keepAttributes(*handle, attributes)) {
      return TRUE;
    }
    if (!settleOutputFile(*handle)) {
      return FALSE;
    }
  }
  return setFileAttributeBits(handle->fd, attributes);
}

BOOL removeOutputFile(const OutputDirectory* parent, const WCHAR* name) {
  waitForWriteBehind();
  return unlinkat(parent->fd, utf16ToUtf8(name).c_str(), 0) == 0 ? TRUE : failWithErrno();
}

bool existingFileStamp(const OutputDirectory* parent, const WCHAR* name, uint64_t* size,
                       uint64_t* lastWrite) {
  waitForWriteBehind();  // a file of this run is there with its times
  struct stat info;
  if (fstatat(parent->fd, utf16ToUtf8(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode)) {
    return false;
  }
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;
  *size = static_cast<uint64_t>(info.st_size);
  *lastWrite = static_cast<uint64_t>(info.st_mtim.tv_sec + kSecondsFrom1601To1970) * 10000000 +
               static_cast<uint64_t>(info.st_mtim.tv_nsec) / 100;
  return true;
}
