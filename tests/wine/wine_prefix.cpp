#include "tests/wine/wine_prefix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "tests/wine/wine_retry.h"

namespace fs = std::filesystem;

namespace {

bool isFile(const std::string& path) {
  struct stat info;
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string fromEnvironment(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value != nullptr && *value != 0 ? value : fallback;
}

// Wine's environment for a run in `prefix`: no debug channels, no display,
// no menu entries or desktop files written for the user, no prompt for
// the .NET and HTML runtimes, and the Linux build's drive list removed.
std::map<std::string, std::string> wineEnvironment(const std::string& prefix,
                                                   const std::string& home) {
  return {{"WINEPREFIX", prefix},
          {"WINEDEBUG", "-all"},
          {"WINEDLLOVERRIDES", "winemenubuilder.exe=d;mscoree=;mshtml="},
          {"HOME", home},
          {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""},
          {"TAZZLE_DRIVES", ""}};
}

// The registry and the C: drive that every test prefix starts from, booted
// once for the build directory. Test programs run side by side, so the
// first one boots it under a lock and the others wait for it.
std::string bootedTemplate() {
  std::string path = fromEnvironment("TAZZLE_WINE_TEMPLATE", TAZZLE_WINE_TEMPLATE);
  std::string lockPath = path + ".lock";
  std::error_code made;
  fs::create_directories(fs::path(path).parent_path(), made);
  int lock = open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    ADD_FAILURE() << "cannot lock " << lockPath;
    return path;
  }
  if (!isFile(path + "/system.reg") || !isFile(path + "/.update-timestamp")) {
    std::string fresh = path + ".new";
    std::error_code ignored;
    std::map<std::string, std::string> environment = wineEnvironment(fresh, fresh + ".home");
    environment["WINEARCH"] = "win32";
    // Each try boots a prefix of its own from nothing.
    ProcessResult boot = retryWineFailures(
        [&] {
          fs::remove_all(fresh, ignored);
          fs::create_directories(fresh + ".home", ignored);
          ProcessResult booted = runProgram({"wineboot", "-i"}, environment);
          // The registry reaches its files when the server ends.
          runProgram({"wineserver", "-w"}, environment);
          return booted;
        },
        {}, "wineboot -i");
    fs::remove_all(fresh + ".home", ignored);
    if (boot.exitCode != 0 || !isFile(fresh + "/system.reg")) {
      ADD_FAILURE() << "wineboot -i failed (exit " << boot.exitCode << "): " << boot.err
                    << "\nrun tests/tools/setup-wine.sh to install Wine";
    } else {
      fs::remove_all(path, ignored);
      fs::rename(fresh, path);
    }
  }
  flock(lock, LOCK_UN);
  close(lock);
  return path;
}

// The Unix path of a program's argument that names an existing directory
// (a Unix path or one on Wine's drive Z:, the Unix root), "" for any other.
std::string directoryNamed(const std::string& argument) {
  std::string path = argument;
  if (path.size() > 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') {
    path = path.substr(2);
    for (char& c : path) {
      c = c == '\\' ? '/' : c;
    }
  }
  std::error_code error;
  return path != "/" && fs::is_directory(path, error) ? path : "";
}

// The directories a run may write to: where it runs and its last argument
// (tazzle's OUTDIR) when that names a directory.
std::vector<std::string> outputsOf(const std::vector<std::string>& command,
                                   const std::string& directory) {
  std::vector<std::string> outputs;
  if (!directory.empty()) {
    outputs.push_back(directory);
  }
  if (command.size() > 1) {
    std::string last = directoryNamed(command.back());
    if (!last.empty()) {
      outputs.push_back(last);
    }
  }
  return outputs;
}

std::string commandLine(const std::vector<std::string>& command) {
  std::string line;
  for (const std::string& word : command) {
    line += (line.empty() ? "" : " ") + word;
  }
  return line;
}

}  // namespace

std::string tazzleExe() {
  std::string path = fromEnvironment("TAZZLE_EXE", TAZZLE_EXE);
  if (!isFile(path)) {
    ADD_FAILURE() << "tazzle.exe not found at '" << path
                  << "': build it with `cmake -S . -B build-win "
                     "-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -G Ninja && cmake --build "
                     "build-win` and pass it as TAZZLE_EXE (environment) or -DTAZZLE_EXE=...";
    return "";
  }
  return path;
}

WinePrefix::WinePrefix() : path_(home_.file("prefix")) {
  requireTool("wine");
  requireTool("wineserver");
  std::string booted = bootedTemplate();
  fs::create_directories(path_ + "/dosdevices");
  for (const char* file : {"system.reg", "user.reg", "userdef.reg", ".update-timestamp"}) {
    std::error_code error;
    fs::copy_file(booted + "/" + file, path_ + "/" + file, error);
    EXPECT_FALSE(error) << "cannot copy " << booted << "/" << file << ": " << error.message();
  }
  fs::create_directory_symlink(booted + "/drive_c", path_ + "/dosdevices/c:");
  fs::create_directory_symlink("/", path_ + "/dosdevices/z:");
  // Wine's mount manager always provides a \\.\PhysicalDrive0 of its own
  // that opens and fails every read ("Bad device type"), and may add the
  // host's disks. A drive the test maps no image to is a link to an empty
  // directory instead, which CreateFileW cannot open as a file.
  fs::create_directory(path_ + "/no-drive");
  for (uint32_t number = 0; number < 256; ++number) {
    mapDrive(number, path_ + "/no-drive");
  }
}

WinePrefix::~WinePrefix() {
  // Ends this prefix's wineserver (and any process of it left over) before
  // the prefix goes.
  runProgram({"wineserver", "-k"}, wineEnvironment(path_, home_.path()));
}

void WinePrefix::mapDrive(uint32_t number, const std::string& target) const {
  std::string link = path_ + "/dosdevices/physicaldrive" + std::to_string(number);
  std::error_code error;
  fs::remove(link, error);
  fs::create_symlink(target, link, error);
  EXPECT_FALSE(error) << "cannot link " << link << ": " << error.message();
}

std::map<std::string, std::string> WinePrefix::environment() const {
  return wineEnvironment(path_, home_.path());
}

ProcessResult WinePrefix::run(const std::vector<std::string>& command, const std::string& directory,
                              const std::map<std::string, std::string>& environment) const {
  std::map<std::string, std::string> all = wineEnvironment(path_, home_.path());
  for (const auto& [name, value] : environment) {
    all[name] = value;
  }
  return retryWineFailures([&] { return runProgram(command, all, directory); },
                           outputsOf(command, directory), commandLine(command));
}

ProcessResult WinePrefix::runTazzle(const std::vector<std::string>& arguments,
                                    const std::string& directory,
                                    const std::map<std::string, std::string>& environment) const {
  std::vector<std::string> command = {"wine", tazzleExe()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run(command, directory, environment);
}

std::string linuxDriveList(const DriveList& drives) {
  if (drives.empty()) {
    return "/nonexistent/tazzle-no-drive";
  }
  std::string list;
  for (size_t i = 0; i < drives.size(); ++i) {
    list += (i == 0 ? "" : ":") +
            (drives[i].empty() ? "/nonexistent/tazzle-no-drive-" + std::to_string(i) : drives[i]);
  }
  return list;
}

BothRuns runBoth(const WinePrefix& prefix, const DriveList& drives,
                 const std::vector<std::string>& arguments, const std::string& linuxDirectory,
                 const std::string& windowsDirectory) {
  for (uint32_t number = 0; number < drives.size(); ++number) {
    if (!drives[number].empty()) {
      prefix.mapDrive(number, drives[number]);
    }
  }
  std::vector<std::string> command = {tazzleBinary()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  BothRuns runs;
  runs.linuxBuild =
      runProgram(command, {{"TAZZLE_DRIVES", linuxDriveList(drives)}}, linuxDirectory);
  runs.windowsBuild = prefix.runTazzle(arguments, windowsDirectory);
  return runs;
}
