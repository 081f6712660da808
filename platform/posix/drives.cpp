// Drives: which path a drive number names, and the reads of an open drive.
//
// With TAZZLE_DRIVES set, drive N is the N-th entry of that colon-separated
// list (block devices or disk image files). Without it, drive N is the N-th
// whole-disk block device of /sys/block in name order, leaving out RAM disks
// and loop devices that have no backing file. A relative path in the list is
// taken from the directory the program started in, since the run enters its
// output directory before it opens the drive.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/drive_reads.h"
#include "platform/posix/posix_internal.h"

namespace {

std::string currentDirectory() {
  char* path = getcwd(nullptr, 0);
  std::string directory = path != nullptr ? path : "";
  free(path);
  return directory;
}

const std::string startDirectory = currentDirectory();

std::vector<std::string> listedDrives(const char* list) {
  std::vector<std::string> paths;
  std::string text(list);
  size_t start = 0;
  while (start <= text.size()) {
    size_t colon = text.find(':', start);
    if (colon == std::string::npos) {
      colon = text.size();
    }
    std::string path = text.substr(start, colon - start);
    if (!path.empty() && path[0] != '/' && !startDirectory.empty()) {
      path = startDirectory + "/" + path;
    }
    paths.push_back(path);
    start = colon + 1;
  }
  return paths;
}

bool startsWith(const std::string& text, const char* prefix) { return text.starts_with(prefix); }

std::vector<std::string> systemDrives() {
  std::vector<std::string> names;
  DIR* directory = opendir("/sys/block");
  if (directory == nullptr) {
    return names;
  }
  while (dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || startsWith(name, "ram") || startsWith(name, "zram")) {
      continue;
    }
    if (startsWith(name, "loop")) {
      struct stat info;
      std::string backing = "/sys/block/" + name + "/loop/backing_file";
      if (stat(backing.c_str(), &info) != 0) {
        continue;
      }
    }
    names.push_back(name);
  }
  closedir(directory);
  std::sort(names.begin(), names.end());
  for (std::string& name : names) {
    name = "/dev/" + name;
  }
  return names;
}

}  // namespace

std::string drivePath(uint32_t number) {
  const char* list = getenv("TAZZLE_DRIVES");
  std::vector<std::string> paths = list != nullptr ? listedDrives(list) : systemDrives();
  if (number >= paths.size()) {
    return std::string();
  }
  return paths[number];
}

HANDLE openDrive(uint32_t number) {
  std::string path = drivePath(number);
  if (path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // A drive is only ever read. Opened without waiting, so that a FIFO or a
  // terminal is refused at once rather than waited on.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    failWithErrno();
    return INVALID_HANDLE_VALUE;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    failWithErrno();
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  if (!S_ISBLK(info.st_mode) && !S_ISREG(info.st_mode)) {
    close(fd);
    SetLastError(ERROR_NOT_A_DRIVE);
    return INVALID_HANDLE_VALUE;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    failWithErrno();
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) {
    failWithErrno();
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  return newHandle(fd, true, static_cast<uint64_t>(end));
}

bool positionDrive(HANDLE drive, uint64_t offset) {
  PosixHandle* handle = handleOf(drive);
  if (handle == nullptr) {
    return false;
  }
  if (!handle->drive) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);  // a negative position
    return false;
  }
  handle->position = offset;
  SetLastError(ERROR_SUCCESS);
  return true;
}

BOOL readDriveHere(HANDLE drive, void* buffer, DWORD count, DWORD* countRead) {
  *countRead = 0;
  PosixHandle* handle = handleOf(drive);
  if (handle == nullptr) {
    return FALSE;
  }
  if (!handle->drive) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Like a drive: a read from the end on fails; one across the end delivers
  // what lies before it.
  if (handle->position >= handle->driveSize) {
    SetLastError(ERROR_SECTOR_NOT_FOUND);
    return FALSE;
  }
  uint64_t available = handle->driveSize - handle->position;
  size_t wanted = count < available ? count : static_cast<size_t>(available);
  size_t done = 0;
  while (done < wanted) {
    ssize_t got = posixCalls.pread(handle->fd, static_cast<char*>(buffer) + done, wanted - done,
                                   static_cast<off_t>(handle->position + done));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failWithErrno();
    }
    if (got == 0) {
      break;
    }
    done += static_cast<size_t>(got);
  }
  handle->position += done;
  *countRead = static_cast<DWORD>(done);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
