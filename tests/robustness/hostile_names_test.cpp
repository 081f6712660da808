// Names from a damaged or hostile disk on the POSIX build: every record of
// the table is a file in the root with its own content, and each must land
// inside the output directory under the name the table gives, with that
// name in its log line. A name that a mapping makes equal to an earlier one
// gets a suffix rather than being lost; only "." is passed over (it is the
// root's own name).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/crafted_volume.h"
#include "tests/support/fixtures.h"
#include "tests/support/ntfs_builder.h"

namespace {

using namespace crafted;

constexpr uint64_t kFirstRecord = 16;
constexpr uint64_t kTotalSectors = 4096;

struct HostileName {
  std::u16string name;      // as the record holds it
  std::string created;      // the entry made in the root, UTF-8; empty when passed over
  std::string logged = "";  // how the log shows it, when not as `created`
};

std::string repeat(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD
const std::string kSmiley = "\xF0\x9F\x98\x80";   // U+1F600

std::u16string smileys(int pairs) {
  std::u16string text;
  for (int i = 0; i < pairs; ++i) text += u"\xD83D\xDE00";
  return text;
}

const std::vector<HostileName>& table() {
  static const std::vector<HostileName> names = {
      {u"..", "_.."},
      {u".", ""},
      {u"...", "..."},
      {u"a/b", "a_b"},
      {u"a_b", "a_b.0"},  // equal to the mapped "a/b": suffixed, not lost
      {u"a\\b", "a\\b"},
      {u"C:x", "C:x"},
      {u"CON", "CON"},
      {u"nul.txt", "nul.txt"},
      {u"x:stream", "x:stream"},
      {u"trailing...", "trailing..."},
      {u"trailing  ", "trailing  "},
      {u" leading", " leading"},
      // Control characters are the file's own, but the log shows them in
      // hex: no name forges a line or reaches the terminal as a code.
      {u"ctl\x01\x1f\x7f", "ctl\x01\x1f\x7f", "ctl\\x01\\x1F\\x7F"},
      {u"tab\tand\nline", "tab\tand\nline", "tab\\x09and\\x0Aline"},
      {u"esc\x1b[2Jcsi\x9b", "esc\x1b[2Jcsi\xc2\x9b", "esc\\x1B[2Jcsi\\x9B"},
      {u"\xD800", kReplacement},
      {u"\xDC00", kReplacement + ".0"},
      {u"a\xDBFF", "a" + kReplacement},
      {u"\xDE00\xD83D", kReplacement + kReplacement},
      {u"\xD83D\xDE00", kSmiley},
      {std::u16string(255, u'x'), std::string(255, 'x')},
      // 510 bytes of UTF-8: cut to the 254 bytes of whole characters that
      // fit; the second such name is cut one unit further for its suffix.
      {std::u16string(255, u'\u00E9'), repeat("\xC3\xA9", 127)},
      {std::u16string(254, u'\u00E9') + u"z", repeat("\xC3\xA9", 126) + ".0"},
      // Never half a surrogate pair.
      {smileys(127) + u"x", repeat(kSmiley, 63)},
  };
  return names;
}

TEST(HostileNames, LandInsideTheOutputUnderTheNamesTheLogShows) {
  TempDir work;
  std::string out = work.file("out");
  mkdir(out.c_str(), 0755);
  VolumeBuilder volume(work.file("disk.img"), kTotalSectors, kFirstSector, kClusterSectors,
                       kMftOffset);
  volume.putRoot();
  std::string expectedLog = "\n";  // the root's record
  std::vector<std::string> expectedTree;
  uint64_t record = kFirstRecord;
  for (const HostileName& entry : table()) {
    std::string content = "record " + std::to_string(record);
    RecordBuilder file(kFile);
    file.fileName(kRoot, entry.name).data(Bytes(content.begin(), content.end()));
    volume.putRecord(record++, file.finish());
    std::string logged = entry.logged.empty() ? entry.created : entry.logged;
    expectedLog += (entry.created.empty() ? "" : "\\" + logged) + "\n";
    if (!entry.created.empty()) expectedTree.push_back(entry.created);
  }
  // A directory named "." is passed over like the root: its child lands in
  // the output root.
  RecordBuilder dot(kDirectory);
  dot.fileName(kRoot, u".");
  volume.putRecord(record, dot.finish());
  RecordBuilder child(kFile);
  child.fileName(record, u"under-dot").data(Bytes{'c'});
  volume.putRecord(record + 1, child.finish());
  expectedLog += "\n\\under-dot\n";
  expectedTree.push_back("under-dot");
  std::sort(expectedTree.begin(), expectedTree.end());

  ProcessResult result =
      runTazzle(volume.arguments(out, kTotalSectors), {volume.path()}, work.path());
  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(result.out, expectedLog);
  EXPECT_EQ(listTree(out), expectedTree);
  EXPECT_EQ(listTree(work.path()).size(), listTree(out).size() + 2)  // disk.img and out/
      << "something was created beside the output directory";
  record = kFirstRecord;
  for (const HostileName& entry : table()) {
    if (!entry.created.empty()) {
      Bytes content = readFileBytes(out + "/" + entry.created);
      EXPECT_EQ(std::string(content.begin(), content.end()), "record " + std::to_string(record))
          << entry.created;
    }
    ++record;
  }
}

}  // namespace
