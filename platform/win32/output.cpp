// Wide text on standard output and error, and the standard streams, for
// the Windows build.
//
// On a console, wide pieces go to WriteConsoleW, so every name shows with
// its own characters whatever the console's code page. Redirected to a file
// or a pipe, they go out as UTF-8 through stdout's stdio stream, in order
// with printf and fputc, and the stream is switched to binary mode so that
// "\n" stays one byte: the log is the same, byte for byte, as the one the
// POSIX build writes.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "platform/unicode.h"

namespace {

bool stdoutIsConsole() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// Runs before main: the first printf of the program must already see the
// stream in its final mode. It is set in this file because the wide output
// is linked into every program that writes a log.
struct BinaryRedirectedStdout {
  BinaryRedirectedStdout() {
    if (!stdoutIsConsole()) {
      _setmode(_fileno(stdout), _O_BINARY);
    }
    // The summary on standard error too: its lines end the same way on
    // both builds.
    DWORD mode = 0;
    if (GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) == 0) {
      _setmode(_fileno(stderr), _O_BINARY);
    }
  }
};
const BinaryRedirectedStdout binaryRedirectedStdout;

}  // namespace

// The callers print a name between a failed call and the report of its
// reason, so the last-error value leaves here as it came.
void writeWideText(const WCHAR* text) {
  DWORD reason = GetLastError();
  HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(console, &mode) != 0) {
    // What printf and fputc buffered goes first.
    fflush(stdout);
    DWORD written = 0;
    WriteConsoleW(console, text, wideLength(text), &written, nullptr);
  } else {
    std::string bytes = utf16ToUtf8(text);
    fwrite(bytes.data(), 1, bytes.size(), stdout);
  }
  SetLastError(reason);
}

void writeWideError(const WCHAR* text) {
  DWORD reason = GetLastError();
  HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(console, &mode) != 0) {
    fflush(stderr);
    DWORD written = 0;
    WriteConsoleW(console, text, wideLength(text), &written, nullptr);
  } else {
    std::string bytes = utf16ToUtf8(text);
    fwrite(bytes.data(), 1, bytes.size(), stderr);
  }
  SetLastError(reason);
}

namespace {

// True when descriptor `fd` of the C runtime stands for a handle that takes
// what it is given. Wine gives a closed POSIX descriptor a handle of
// whatever file it opened in its place, which takes no write: a write of
// no bytes tells (made on disk files only, where it is nothing).
bool usable(int fd) {
  intptr_t value = _get_osfhandle(fd);
  if (value == -1 || value == 0) {
    return false;
  }
  HANDLE handle = reinterpret_cast<HANDLE>(value);
  SetLastError(ERROR_SUCCESS);
  DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != ERROR_SUCCESS) {
    return false;
  }
  DWORD written = 0;
  return fd == 0 || type != FILE_TYPE_DISK || WriteFile(handle, "", 0, &written, nullptr);
}

}  // namespace

void openClosedStandardStreams() {
  // A descriptor of the C runtime without a usable handle behind it gets
  // the null device, as on POSIX.
  const DWORD kStandard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd <= 2; ++fd) {
    if (usable(fd)) {
      continue;
    }
    int opened = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY | _O_BINARY);
    if (opened >= 0 && opened != fd) {
      _dup2(opened, fd);
      _close(opened);
    }
    SetStdHandle(kStandard[fd], reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
  }
}

BOOL flushStandardOutput() {
  _doserrno = 0;
  errno = 0;
  if (fflush(stdout) != 0 || ferror(stdout)) {
    DWORD reason = _doserrno;
    if (reason == 0) {
      reason = errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
    }
    SetLastError(reason);
    return FALSE;
  }
  return TRUE;
}
