// Times of output directories and links in the output tree on POSIX. A
// link is made beside its file under a name of the run's own and renamed
// over it, so that the name is at every moment either the empty file or
// the link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/posix/posix_internal.h"
#include "platform/unicode.h"

BOOL setOutputDirectoryTimes(const OutputDirectory* directory, const FILETIME* /*creation*/,
                             const FILETIME* lastAccess, const FILETIME* lastWrite) {
  // Its entries are made first, as they would be without write-behind.
  waitForWriteBehind();
  struct timespec times[2] = {timespecOf(lastAccess), timespecOf(lastWrite)};
  // "." of the directory's own descriptor: the directory itself, whatever
  // its name now leads to.
  return utimensat(directory->fd, ".", times, 0) == 0 ? TRUE : failWithErrno();
}

bool existingLink(const OutputDirectory* parent, const WCHAR* name) {
  if (entryPending(parent, utf16ToUtf8(name))) {
    return false;  // a file the writers are still to make
  }
  struct stat info;
  return fstatat(parent->fd, utf16ToUtf8(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(info.st_mode);
}

BOOL makeOutputLink(const OutputDirectory* parent, const WCHAR* name, HANDLE& file,
                    const WCHAR* target, bool /*directory*/, const uint8_t* /*reparse*/,
                    DWORD /*reparseBytes*/, const FILETIME* /*creation*/,
                    const FILETIME* lastAccess, const FILETIME* lastWrite) {
  // The empty file is made now if the writers were to make it.
  if (file != nullptr && file != INVALID_HANDLE_VALUE &&
      !settleOutputFile(*static_cast<PosixHandle*>(file))) {
    return FALSE;
  }
  std::string entry = utf16ToUtf8(name);
  char temporary[64];
  static unsigned counter = 0;
  snprintf(temporary, sizeof temporary, ".tazzle-link-%ld-%u", static_cast<long>(getpid()),
           counter++);
  if (symlinkat(utf16ToUtf8(target).c_str(), parent->fd, temporary) != 0) {
    return failWithErrno();
  }
  struct timespec times[2] = {timespecOf(lastAccess), timespecOf(lastWrite)};
  utimensat(parent->fd, temporary, times, AT_SYMLINK_NOFOLLOW);
  if (renameat(parent->fd, temporary, parent->fd, entry.c_str()) != 0) {
    BOOL result = failWithErrno();
    DWORD reason = GetLastError();
    unlinkat(parent->fd, temporary, 0);
    SetLastError(reason);
    return result;
  }
  CloseHandle(file);
  file = INVALID_HANDLE_VALUE;
  return TRUE;
}
