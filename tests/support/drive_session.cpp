/*
 * Opens an image as drive 0 and routes the platform layer's pread through loggingPread, which logs
 * each read and fails the chosen ones. The log and the failure rules are shared by the whole
 * process, so only one DriveSession may live at a time; its constructor resets them.
 */
#include "tests/support/drive_session.h"

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <map>
#include <stdexcept>

#include "platform/posix/posix_internal.h"

namespace {

std::set<uint64_t> reads;
std::set<uint64_t> failing;
std::map<uint64_t, uint64_t> badSectors;  // first -> last
uint64_t failed = 0;
uint32_t wholeSectors = 0;  // reads must take sectors of this many bytes whole; 0: any read

bool touchesBadSector(size_t count, off_t offset) {
  if (count == 0 || badSectors.empty()) {
    return false;
  }
  uint64_t first = static_cast<uint64_t>(offset) / 512;
  uint64_t last = (static_cast<uint64_t>(offset) + count - 1) / 512;
  // Looks at the last range starting at or before the read's final sector. With 10 to 12 bad, 1024
  // bytes at offset 6144 cover sectors 12 and 13, and 12 >= 12 is a hit. Checking one range is
  // enough as long as the ranges do not overlap.
  auto it = badSectors.upper_bound(last);
  return it != badSectors.begin() && std::prev(it)->second >= first;
}

ssize_t loggingPread(int fd, void* buffer, size_t count, off_t offset) {
  // Logged before the checks, so failed reads show up in readOffsets as well; repeated reads at
  // one offset appear once.
  reads.insert(static_cast<uint64_t>(offset));
  if (wholeSectors != 0 &&
      (static_cast<uint64_t>(offset) % wholeSectors != 0 || count % wholeSectors != 0)) {
    ++failed;
    errno = EINVAL;
    return -1;
  }
  if (failing.count(static_cast<uint64_t>(offset)) != 0 || touchesBadSector(count, offset)) {
    ++failed;
    errno = EIO;
    return -1;
  }
  return ::pread(fd, buffer, count, offset);
}

}  // namespace

DriveSession::DriveSession(const std::string& imagePath) {
  setenv("TAZZLE_DRIVES", imagePath.c_str(), 1);
  reads.clear();
  failing.clear();
  badSectors.clear();
  failed = 0;
  wholeSectors = 0;
  // Hooked in before openDrive, so that reads made while opening are logged too.
  posixCalls.pread = loggingPread;
  drive_ = openDrive(0);
  if (drive_ == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot open " + imagePath + " as drive 0");
  }
}

DriveSession::~DriveSession() {
  CloseHandle(drive_);
  posixCalls.pread = ::pread;
  unsetenv("TAZZLE_DRIVES");
}

const std::set<uint64_t>& DriveSession::readOffsets() const { return reads; }

void DriveSession::clearReads() { reads.clear(); }

void DriveSession::failReadAt(uint64_t offset) { failing.insert(offset); }

void DriveSession::failSectors(uint64_t first, uint64_t last) { badSectors[first] = last; }

void DriveSession::failReadsOffSectors(uint32_t unit) { wholeSectors = unit; }

uint64_t DriveSession::failedReads() const { return failed; }
