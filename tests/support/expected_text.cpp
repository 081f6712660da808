/*
 * Supplies the usage text to compare output with, and picks the numbers of drive 0's first volume
 * out of a real listing, so that tests can pass them back as arguments.
 */
#include "tests/support/expected_text.h"

#include <sstream>

#include "tests/support/fixtures.h"

std::string usageText() {
  const char* lines[] = {
      "Recovers an NTFS partition with a corrupted MFT.",
      "",
      "Usage: tazzle drive start end cluster mft [outdir]",
      "",
      "  drive:     Physical drive number.",
      "  start:     First sector of partition.",
      "  end:       Last sector of partition.",
      "  cluster:   Cluster size for the partition (in sectors).",
      "  mft:       Offset from beginning of partition to MFT (in sectors).",
      "  outdir:    Output directory (optional).",
      "",
      "Or:    tazzle --find drive [first last]",
      "",
      "  --find:    Searches the drive (or its sectors first to last) for",
      "             NTFS volumes and prints the four numbers of each.",
      "",
      "Or:    tazzle --from sector drive start end cluster mft [outdir]",
      "",
      "  --from:    Goes on with a scan that ended early from this sector.",
      "  --deleted: Before drive: also recovers the deleted files and",
      "             directories, after the others, into outdir's [deleted].",
      "",
  };
  std::string text;
  for (const char* line : lines) {
    std::string padded = line;
    // Short lines are filled with spaces, so an empty one becomes 69 spaces. A longer one would be
    // cut, so the entries above must fit.
    padded.resize(69, ' ');
    text += padded + "\n";
  }
  return text;
}

std::vector<std::string> listedNumbers(const std::string& image) {
  ProcessResult listing = runTazzle({}, {image});
  std::istringstream lines(listing.out);
  std::string line;
  while (std::getline(lines, line)) {
    // The row wanted is the line right after the heading. Splitting it at white space ignores the
    // column padding: "  63  4095  8  64" gives four strings. Without such a heading, or with no
    // line after it, the result is empty.
    if (line.rfind("Drive: 0", 0) == 0 && std::getline(lines, line)) {
      std::istringstream row(line);
      std::vector<std::string> numbers;
      std::string number;
      while (row >> number) {
        numbers.push_back(number);
      }
      return numbers;
    }
  }
  return {};
}
