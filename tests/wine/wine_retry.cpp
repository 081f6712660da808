#include "tests/wine/wine_retry.h"

#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <string_view>

namespace fs = std::filesystem;

namespace {

// What Wine's own parts begin their fatal messages with: the client when
// its connection to the server breaks ("wine client error:0: recvmsg:
// Connection reset by peer"), the server itself.
constexpr std::string_view kWineClient = "wine client error:";
constexpr std::string_view kWineServer = "wineserver: ";
// The loader's messages; those about the server (it did not start, it
// cannot be reached, its directory went) are Wine's failure. A program's
// fault is reported on lines of this prefix too, and is the program's.
constexpr std::string_view kWineLoader = "wine: ";
constexpr std::string_view kProgramFaults[] = {"wine: Unhandled ", "wine: Call from "};

bool showsWineFailure(std::string_view line) {
  if (line.starts_with(kWineClient) || line.starts_with(kWineServer)) {
    return true;
  }
  if (!line.starts_with(kWineLoader)) {
    return false;
  }
  for (std::string_view fault : kProgramFaults) {
    if (line.starts_with(fault)) {
      return false;
    }
  }
  return line.find("server") != std::string_view::npos;
}

std::string firstFailureIn(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (showsWineFailure(line)) {
      return std::string(line);
    }
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return "";
}

// The entries below `root`, relative to it, found without following a
// link; none when `root` is not a directory.
std::set<std::string> entriesBelow(const std::string& root) {
  std::set<std::string> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    entries.insert(it->path().lexically_relative(root).string());
  }
  return entries;
}

// Removes `path` and everything below it, read-only directories too, never
// through a link.
void removeMade(const fs::path& path) {
  std::error_code error;
  if (fs::is_directory(fs::symlink_status(path, error))) {
    chmod(path.c_str(), 0755);
    for (auto it = fs::recursive_directory_iterator(path, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (fs::is_directory(it->symlink_status(error))) {
        chmod(it->path().c_str(), 0755);
      }
    }
  }
  fs::remove_all(path, error);
}

// Removes every entry below `root` that `kept` does not hold.
void removeEntriesNotIn(const std::string& root, const std::set<std::string>& kept) {
  std::vector<fs::path> made;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (kept.count(it->path().lexically_relative(root).string()) == 0) {
      made.push_back(it->path());
      it.disable_recursion_pending();
    }
  }
  for (const fs::path& path : made) {
    removeMade(path);
  }
}

}  // namespace

std::string wineFailure(const ProcessResult& result) {
  std::string line = firstFailureIn(result.err);
  return line.empty() ? firstFailureIn(result.out) : line;
}

ProcessResult retryWineFailures(const std::function<ProcessResult()>& attempt,
                                const std::vector<std::string>& outputs, const std::string& what) {
  std::vector<std::set<std::string>> before;
  for (const std::string& output : outputs) {
    before.push_back(entriesBelow(output));
  }
  ProcessResult result = attempt();
  for (int tried = 1; tried < kWineTries; ++tried) {
    std::string failure = wineFailure(result);
    if (failure.empty()) {
      break;
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
      removeEntriesNotIn(outputs[i], before[i]);
    }
    std::cerr << "retrying (try " << tried + 1 << " of " << kWineTries << ") " << what
              << ": Wine failed: " << failure << "\n";
    result = attempt();
  }
  return result;
}
