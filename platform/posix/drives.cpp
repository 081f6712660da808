// Which path a drive number names.
//
// With TAZZLE_DRIVES set, drive N is the N-th entry of that colon-separated
// list (block devices or disk image files). Without it, drive N is the N-th
// whole-disk block device of /sys/block in name order, leaving out RAM disks
// and loop devices that have no backing file. A relative path in the list is
// taken from the directory the program started in, since the run enters its
// output directory before it opens the drive.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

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
