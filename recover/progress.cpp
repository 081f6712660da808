/*
 * Keeps one status line redrawn in place from the counts a scan feeds in. startProgress must come
 * first, as it resets the whole struct; advanceProgress then adds sectors and redraws only after
 * both a sector count and a time interval have passed. endProgress blanks the line, and a later
 * draw brings it back. The file count is shared through runCounts(), so starting another scan
 * leaves it standing.
 */
#include "recover/progress.h"

#include <cstdio>

#include "platform/platform.h"
#include "recover/run_counts.h"

namespace {

constexpr uint64_t kRedrawMilliseconds = 250;
constexpr uint32_t kSectorsPerClockRead = 2048;

// Hours are neither padded nor capped: 3725 seconds gives 1:02:05.
void formatDuration(uint64_t seconds, char* text, size_t size) {
  snprintf(text, size, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
           static_cast<unsigned long long>(seconds / 60 % 60),
           static_cast<unsigned long long>(seconds % 60));
}

void draw(ScanProgress& progress, uint64_t now) {
  uint64_t elapsed = now - progress.startTime;
  double percent = progress.total != 0 ? 100.0 * progress.done / progress.total : 100.0;
  double rate = elapsed != 0 ? progress.done * 512.0 / 1048576.0 / (elapsed / 1000.0) : 0.0;
  char left[32] = "--:--:--";
  // Without a sector done and a millisecond elapsed there is no pace to project from, so the
  // dashes stay.
  if (progress.done != 0 && elapsed != 0) {
    // 1000 of 4000 sectors in 500 ms is 0.5 ms each; the 3000 left take 1.5 s, shown as 0:00:01.
    double perSector = static_cast<double>(elapsed) / progress.done;
    formatDuration(static_cast<uint64_t>(perSector * (progress.total - progress.done) / 1000.0),
                   left, sizeof left);
  }
  char line[160];
  int length = snprintf(line, sizeof line,
                        "%llu/%llu sectors (%.1f%%), %.1f MiB/s, %s left, %llu records, %llu files",
                        static_cast<unsigned long long>(progress.done),
                        static_cast<unsigned long long>(progress.total), percent, rate, left,
                        static_cast<unsigned long long>(progress.records),
                        static_cast<unsigned long long>(runCounts().files));
  // snprintf returns the length it wanted, so a cut line counts as the 159 characters stored, and
  // a failure as none.
  length = length < 0 ? 0 : length >= static_cast<int>(sizeof line) ? sizeof line - 1 : length;
  // Blanks over what a longer line before left; no terminal escapes, so any
  // console shows it.
  int pad = progress.width > length ? progress.width - length : 0;
  fprintf(stderr, "\r%s%*s", line, pad, "");
  fflush(stderr);
  progress.width = length;
  progress.drawn = true;
  progress.lastUpdate = now;
}

}  // namespace

void startProgress(ScanProgress& progress, uint64_t total) {
  progress = ScanProgress{};
  progress.shown = standardErrorIsTerminal();
  progress.total = total;
  if (progress.shown) {
    progress.startTime = monotonicMilliseconds();
    draw(progress, progress.startTime);  // the line shows from the start
  }
}

void advanceProgress(ScanProgress& progress, uint64_t sectors) {
  progress.done += sectors;
  if (!progress.shown) {
    return;
  }
  // Each step is clamped before it is added, so the 32-bit counter stays below 4096 however many
  // sectors are stepped over at once.
  progress.sinceCheck += sectors > kSectorsPerClockRead ? kSectorsPerClockRead : static_cast<uint32_t>(sectors);
  if (progress.sinceCheck < kSectorsPerClockRead) {
    return;
  }
  progress.sinceCheck = 0;
  uint64_t now = monotonicMilliseconds();
  if (now - progress.lastUpdate >= kRedrawMilliseconds) {
    draw(progress, now);
  }
}

void endProgress(ScanProgress& progress) {
  if (progress.drawn) {
    // The width is that of the last line drawn, so exactly its characters are blanked.
    fprintf(stderr, "\r%*s\r", progress.width, "");
    fflush(stderr);
    progress.drawn = false;
  }
}

uint64_t recoveredFileCount() { return runCounts().files; }

void countRecoveredFile() { ++runCounts().files; }
