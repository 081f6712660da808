// Wide text on standard output, for the Windows build.
//
// On a console, wide pieces go to WriteConsoleW, so every name shows with
// its own characters whatever the console's code page. Redirected to a file
// or a pipe, they go out as UTF-8 through stdout's stdio stream, in order
// with printf and fputc, and the stream is switched to binary mode so that
// "\n" stays one byte: the log is the same, byte for byte, as the one the
// POSIX build writes.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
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
