// In-process access to image files as drives: TAZZLE_DRIVES set for the
// test, the drive opened through the platform layer, and a log of every
// byte offset read from it.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "platform/platform.h"

class DriveSession {
 public:
  // Makes `imagePath` drive 0 and opens it for reading.
  explicit DriveSession(const std::string& imagePath);
  ~DriveSession();
  DriveSession(const DriveSession&) = delete;
  DriveSession& operator=(const DriveSession&) = delete;

  HANDLE drive() const { return drive_; }
  // Byte offsets at which reads of the drive began since the last clear.
  const std::set<uint64_t>& readOffsets() const;
  void clearReads();
  // Makes every read that begins at byte `offset` fail with EIO.
  void failReadAt(uint64_t offset);
  // Makes every read that touches a sector of [first, last] fail with EIO,
  // as a disk with bad sectors does.
  void failSectors(uint64_t first, uint64_t last);
  // Makes every read that does not begin and end on a multiple of `unit`
  // bytes fail with EINVAL, as a raw disk of such sectors read without the
  // system's cache does (Windows); 0: none.
  void failReadsOffSectors(uint32_t unit);
  // Reads that failed since the session began.
  uint64_t failedReads() const;

 private:
  HANDLE drive_;
};

// Runs `body` with stdout captured and returns what it printed.
template <typename Body>
std::string captureStdout(Body body);

#include <gtest/gtest.h>

#include <cstdio>

template <typename Body>
std::string captureStdout(Body body) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  body();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}
