// Wide text on standard output and error, and the standard streams.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/posix/posix_internal.h"
#include "platform/unicode.h"

// Wide pieces go out as UTF-8 through the same narrow stdio stream as
// printf and fputc, so every piece keeps its place in the order of the calls.
void writeWideText(const WCHAR* text) {
  std::string bytes = utf16ToUtf8(text);
  fwrite(bytes.data(), 1, bytes.size(), stdout);
}

void writeWideError(const WCHAR* text) {
  std::string bytes = utf16ToUtf8(text);
  fwrite(bytes.data(), 1, bytes.size(), stderr);
}

void openClosedStandardStreams() {
  // The lowest free descriptor is taken: each closed one of 0, 1 and 2 in
  // turn, since those below it are open by then.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        close(opened);
      }
    }
  }
}

BOOL flushStandardOutput() {
  errno = 0;
  if (fflush(stdout) != 0 || ferror(stdout)) {
    if (errno == 0) {
      errno = EIO;  // an earlier write failed; its errno is gone
    }
    return failWithErrno();
  }
  return TRUE;
}
