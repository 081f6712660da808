// Whether the output tree would be written to the drive being read.
//
// What the output directory's file system lies on is followed down from its
// device number: the block device itself (/sys/dev/block/MAJOR:MINOR), the
// whole disk of a partition, the devices under a device-mapper or RAID
// device (slaves/), the backing file of a loop device, and the source of the
// mount (/proc/self/mountinfo), which for FUSE file systems such as ntfs-3g
// is the only trace of the device or image file they serve. A file found on
// the way lies on a device too, which is followed in turn.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/posix_internal.h"

namespace {

// Enough for any real stack of devices; a loop in what sysfs says ends here.
constexpr size_t kMaxLayers = 64;

// A block device or a file (by device and inode) that something lies on.
struct Layer {
  bool file;
  dev_t device;  // the block device; for a file, the device it lies on
  ino_t inode;   // for a file
};

std::string sysfsOf(dev_t device) {
  return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

bool readLine(const std::string& path, std::string& line) {
  std::ifstream in(path);
  return static_cast<bool>(std::getline(in, line));
}

bool parseDevice(const std::string& text, dev_t& device) {
  unsigned majorNumber = 0;
  unsigned minorNumber = 0;
  if (sscanf(text.c_str(), "%u:%u", &majorNumber, &minorNumber) != 2) {
    return false;
  }
  device = makedev(majorNumber, minorNumber);
  return true;
}

// A mount source as mountinfo writes it: blank, tab, line feed and
// backslash as three octal digits behind a backslash.
std::string unescape(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      plain += static_cast<char>(value);
      i += 3;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

// The layer a path names: a block device, or a file; false for anything
// else or a path that does not resolve.
bool layerOfPath(const std::string& path, Layer& layer) {
  struct stat info;
  if (path.empty() || path[0] != '/' || stat(path.c_str(), &info) != 0) {
    return false;
  }
  if (S_ISBLK(info.st_mode)) {
    layer = Layer{false, info.st_rdev, 0};
    return true;
  }
  if (S_ISREG(info.st_mode)) {
    layer = Layer{true, info.st_dev, info.st_ino};
    return true;
  }
  return false;
}

// The sources of the mounts whose device number is `device`.
void addMountSources(dev_t device, std::vector<Layer>& layers) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id;
    std::string parent;
    std::string number;
    if (!(fields >> id >> parent >> number)) {
      continue;
    }
    dev_t mounted;
    if (!parseDevice(number, mounted) || mounted != device) {
      continue;
    }
    size_t separator = line.find(" - ");
    if (separator == std::string::npos) {
      continue;
    }
    std::istringstream tail(line.substr(separator + 3));
    std::string type;
    std::string source;
    Layer layer;
    if (tail >> type >> source && layerOfPath(unescape(source), layer)) {
      layers.push_back(layer);
    }
  }
}

// What block device `device` lies on, one level down.
void addLowerLayers(dev_t device, std::vector<Layer>& layers) {
  std::string directory = sysfsOf(device);
  char* resolved = realpath(directory.c_str(), nullptr);
  if (resolved == nullptr) {
    return;
  }
  std::string own = resolved;
  free(resolved);
  std::string text;
  dev_t lower;
  struct stat info;
  if (stat((own + "/partition").c_str(), &info) == 0 &&
      readLine(own.substr(0, own.rfind('/')) + "/dev", text) && parseDevice(text, lower)) {
    layers.push_back(Layer{false, lower, 0});  // the whole disk of a partition
  }
  if (DIR* slaves = opendir((own + "/slaves").c_str())) {
    while (dirent* entry = readdir(slaves)) {
      std::string name = entry->d_name;
      if (name != "." && name != ".." && readLine(own + "/slaves/" + name + "/dev", text) &&
          parseDevice(text, lower)) {
        layers.push_back(Layer{false, lower, 0});
      }
    }
    closedir(slaves);
  }
  Layer backing;
  if (readLine(own + "/loop/backing_file", text) && layerOfPath(text, backing)) {
    layers.push_back(backing);
  }
}

bool sameLayer(const Layer& a, const Layer& b) {
  return a.file == b.file && a.device == b.device && (!a.file || a.inode == b.inode);
}

}  // namespace

bool outputIsOnDrive(const OutputDirectory* root, HANDLE drive, uint32_t /*driveNumber*/) {
  PosixHandle* handle = handleOf(drive);
  struct stat output;
  struct stat read;
  if (root == nullptr || handle == nullptr || fstat(root->fd, &output) != 0 ||
      fstat(handle->fd, &read) != 0) {
    return false;
  }
  Layer target =
      S_ISBLK(read.st_mode) ? Layer{false, read.st_rdev, 0} : Layer{true, read.st_dev, read.st_ino};
  // The output directory's file system: its device, and the mount's source.
  std::vector<Layer> layers = {Layer{false, output.st_dev, 0}};
  addMountSources(output.st_dev, layers);
  for (size_t i = 0; i < layers.size() && i < kMaxLayers; ++i) {
    Layer layer = layers[i];
    if (sameLayer(layer, target)) {
      return true;
    }
    bool seen = false;
    for (size_t j = 0; j < i; ++j) {
      seen = seen || sameLayer(layers[j], layer);
    }
    if (seen) {
      continue;
    }
    if (layer.file) {
      // A file lies on its own device, and that on what is under it.
      layers.push_back(Layer{false, layer.device, 0});
      addMountSources(layer.device, layers);
    } else {
      addLowerLayers(layer.device, layers);
    }
  }
  return false;
}
