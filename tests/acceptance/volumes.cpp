/*
 * Turns what outside programs print into values the acceptance tests can compare: python3 scripts,
 * sha256sum and tazzle run as child processes, and their text is parsed here. A volume build takes
 * two steps, since the script's output gives only a directory, and volumes.txt inside it describes
 * the images. The functions keep no state between calls. A failed build is recorded as a non-fatal
 * failure, so the caller still gets a vector, then empty.
 */
#include "tests/acceptance/volumes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

std::string toolPath(const std::string& name) { return sourceDir() + "/tests/tools/" + name; }

ProcessResult runTool(const std::string& name, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"python3", toolPath(name)};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runProgram(command);
}

std::vector<AcceptanceVolume> builtVolumes(const std::string& tool, const std::string& cache) {
  std::vector<AcceptanceVolume> volumes;
  ProcessResult built = runTool(tool, {cache});
  EXPECT_EQ(built.exitCode, 0) << "building the volumes failed:\n" << built.out << built.err;
  if (built.exitCode != 0) {
    return volumes;
  }
  // Only the first line counts; with no line feed, find gives npos and substr takes the whole
  // output.
  std::string directory = built.out.substr(0, built.out.find('\n'));
  std::ifstream list(directory + "/volumes.txt");
  std::string line;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    AcceptanceVolume volume;
    std::string image;
    std::string manifest;
    // All seven fields must parse or the line is skipped. Fields end at white space, so names and
    // paths in the list cannot hold blanks.
    if (fields >> volume.name >> image >> volume.start >> volume.end >> volume.clusterSectors >>
        volume.mftOffset >> manifest) {
      volume.image = directory + "/" + image;
      volume.manifest = directory + "/" + manifest;
      volumes.push_back(volume);
    }
  }
  EXPECT_FALSE(volumes.empty()) << "no volumes in " << directory << "/volumes.txt";
  return volumes;
}

std::vector<AcceptanceVolume> acceptanceVolumes() {
  // In the tests' cache, which build trees may share: the images do not
  // depend on the build.
  return builtVolumes("make_volume.py", TAZZLE_VOLUME_CACHE);
}

std::vector<ListingRow> listDrive(const std::string& image, std::string* listing) {
  ProcessResult run = runTazzle({}, {image});
  *listing = run.out;
  std::vector<ListingRow> rows;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    // A partition's row begins with four blanks and its start sector.
    if (line.size() < 5 || line.compare(0, 4, "    ") != 0 ||
        !std::isdigit(static_cast<unsigned char>(line[4]))) {
      continue;
    }
    std::istringstream numbers(line);
    ListingRow row;
    uint64_t value = 0;
    // Stops at the first word that is no number, so text after the numbers is left out of the row.
    while (numbers >> value) {
      row.values.push_back(value);
    }
    rows.push_back(row);
  }
  return rows;
}

std::string fileHash(const std::string& path) {
  ProcessResult hashed = runProgram({"sha256sum", path});
  if (hashed.exitCode != 0) {
    return "";
  }
  return hashed.out.substr(0, hashed.out.find(' '));
}

uint64_t countLines(const std::string& text) {
  uint64_t lines = 0;
  for (char c : text) {
    lines += c == '\n' ? 1 : 0;
  }
  // "a\nb" has one line feed and counts 2; "a\n" counts 1; an empty text stays 0.
  if (!text.empty() && text.back() != '\n') {
    ++lines;
  }
  return lines;
}
