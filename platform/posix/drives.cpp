// Which path a drive number names.
//
// With TAZZLE_DRIVES set, drive N is the N-th entry of that colon-separated
// list (block devices or disk image files). Without it, drive N is the N-th
// whole-disk block device of /sys/block in name order, leaving out RAM disks
// and loop devices that have no backing file.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/posix/posix_internal.h"

namespace {

std::vector<std::string> listedDrives(const char* list) {
  std::vector<std::string> paths;
  std::string text(list);
  size_t start = 0;
  while (start <= text.size()) {
    size_t colon = text.find(':', start);
    if (colon == std::string::npos) {
      colon = text.size();
    }
    paths.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  return paths;
}

bool startsWith(const std::string& text, const char* prefix) {
  return text.starts_with(prefix);
}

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
