#include "recover/link_recovery.h"

#include <cstdio>
#include <new>
#include <string>

#include "recover/error_text.h"
#include "recover/link_reading.h"
#include "recover/log.h"
#include "recover/output_tree.h"
#include "recover/progress.h"

namespace {

// The target in UTF-8, for the text file; an unpaired surrogate becomes
// U+FFFD.
std::string utf8Of(const LinkTarget& target) {
  std::string text;
  for (uint32_t i = 0; i < target.length; ++i) {
    uint32_t code = target.text[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < target.length && target.text[i + 1] >= 0xDC00 &&
        target.text[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (target.text[++i] - 0xDC00);
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      text.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      text.push_back(static_cast<char>(0xC0 | (code >> 6)));
      text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      text.push_back(static_cast<char>(0xE0 | (code >> 12)));
      text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      text.push_back(static_cast<char>(0xF0 | (code >> 18)));
      text.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return text;
}

const char* kindOf(const LinkTarget& target) {
  return target.kind == LinkKind::Junction ? "junction" : "symbolic link";
}

// Writes the target into the empty file, gives it the link's times and
// bits, and closes it. False with the reason when the writing fails.
bool writeTargetText(HANDLE file, const LinkTarget& target, const LinkTimes& times) {
  std::string text = utf8Of(target);
  DWORD written = 0;
  bool done = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              written == text.size();
  DWORD reason = GetLastError();
  SetFileTime(file, &times.creation, &times.lastAccess, &times.lastWrite);
  setOutputFileAttributes(file, times.attributes);
  CloseHandle(file);
  SetLastError(done ? ERROR_SUCCESS : reason);
  return done;
}

// True when an earlier run made the link `name` of `directory`: the link,
// or the text file holding the target. `asText` tells which.
bool madeBefore(const OutputDirectory* directory, const WCHAR* name, const LinkTarget& target,
                const LinkTimes& times, bool& asText) {
  asText = false;
  if (existingLink(directory, name)) {
    return true;
  }
  uint64_t size = 0;
  uint64_t stamp = 0;
  if (!existingFileStamp(directory, name, &size, &stamp)) {
    return false;
  }
  uint64_t lastWrite =
      (static_cast<uint64_t>(times.lastWrite.dwHighDateTime) << 32) | times.lastWrite.dwLowDateTime;
  constexpr uint64_t kTwoSeconds = 20000000;
  uint64_t apart = stamp > lastWrite ? stamp - lastWrite : lastWrite - stamp;
  asText = true;
  return size == utf8Of(target).size() && apart < kTwoSeconds;
}

}  // namespace

int recoverLink(OutputTree& tree, PlacedDirectory* parent, WCHAR* name, uint32_t capacity,
                bool directory, FoundLink& link, const LinkTimes& times, bool resuming) {
  if (resuming) {
    OutputDirectory* where = openPlacedDirectory(tree, parent);
    if (where == nullptr) {
      return 0;
    }
    bool asText = false;
    if (madeBefore(where, name, link.target, times, asText)) {
      printPlacedPath(parent);
      printf("\\");
      writeLogName(name);
      printf(asText ? " (%s as text)" : " (%s)", kindOf(link.target));
      countRecoveredFile();
      SetLastError(ERROR_SUCCESS);
      return 1;
    }
  }
  HANDLE file = INVALID_HANDLE_VALUE;
  Placement outcome = placeFile(tree, parent, name, capacity, file);
  printPlacedPath(parent);
  printf("\\");
  writeLogName(name);
  if (outcome != Placement::Made) {
    printf(" (");
    printLastError();
    printf(")");
    return outcome == Placement::Stop ? 0 : 1;
  }
  OutputDirectory* where = openPlacedDirectory(tree, parent);
  if (where == nullptr) {
    DWORD reason = GetLastError();
    CloseHandle(file);
    SetLastError(reason);
    return 0;
  }
  // A POSIX link holds a relative target with '/'; the text file holds it
  // as stored.
  LinkTarget& target = link.target;
  WCHAR* posixTarget = new (std::nothrow) WCHAR[target.length + 1];
  if (posixTarget == nullptr) {
    CloseHandle(file);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  for (uint32_t i = 0; i <= target.length; ++i) {
    posixTarget[i] = target.relative && target.text[i] == '\\' ? '/' : target.text[i];
  }
  BOOL made =
      makeOutputLink(where, name, file, posixTarget, directory, link.reparse, link.reparseBytes,
                     &times.creation, &times.lastAccess, &times.lastWrite);
  delete[] posixTarget;
  if (made) {
    printf(" (%s)", kindOf(target));
    countRecoveredFile();
    SetLastError(ERROR_SUCCESS);
    return 1;
  }
  DWORD reason = GetLastError();
  if (file == INVALID_HANDLE_VALUE) {
    printf(" (%s: ", kindOf(target));
    printLastError();
    printf(")");
    return 1;
  }
  bool written = writeTargetText(file, target, times);
  printf(" (%s as text", kindOf(target));
  if (written) {
    SetLastError(reason);
  }
  printf(": ");
  printLastError();
  printf(")");
  if (written) {
    countRecoveredFile();
  }
  SetLastError(ERROR_SUCCESS);
  return 1;
}
