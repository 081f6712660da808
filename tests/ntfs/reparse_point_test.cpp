// Symbolic links, junctions and Interix links read from crafted reparse data
// and content, hostile lengths and offsets among them.
#include "ntfs/reparse_point.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ntfs/error_codes.h"

namespace {

// Overwrites two bytes in place, low byte first, so 0xFFF0 at offset 12 becomes F0 then FF. The
// vector never grows here: offset + 1 must already lie inside it.
void put16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<uint8_t>(value);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// Writes the low half first, so 0x80000017 lands as 17 00 00 80. All four bytes must already
// exist.
void put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  put16(bytes, offset, static_cast<uint16_t>(value));
  put16(bytes, offset + 2, static_cast<uint16_t>(value >> 16));
}

// Widens each char to one UTF-16 unit with a zero high byte: 'a' becomes 61 00. That is right for
// ASCII text only. No terminator is added, so names appended one after another touch.
void appendUtf16(std::vector<uint8_t>& bytes, const std::string& text) {
  for (char c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
  }
}

// Reparse data as Windows writes it: the substitute name, then the print
// name, in the path buffer.
std::vector<uint8_t> linkData(uint32_t tag, const std::string& substitute, const std::string& print,
                              uint32_t flags) {
  // The tag picks the layout: a symbolic link has four more bytes of fixed fields, its flags,
  // before the path buffer.
  bool symbolic = tag == kReparseTagSymbolicLink;
  std::vector<uint8_t> bytes(kReparseHeaderBytes + (symbolic ? 12 : 8), 0);
  put32(bytes, 0, tag);
  // Name offsets count from the start of the path buffer, not of the data, so the substitute name
  // sits at 0.
  put16(bytes, 8, 0);
  put16(bytes, 10, static_cast<uint16_t>(2 * substitute.size()));
  put16(bytes, 12, static_cast<uint16_t>(2 * substitute.size()));
  put16(bytes, 14, static_cast<uint16_t>(2 * print.size()));
  // In a junction offset 16 already belongs to the path buffer, so the flags argument is dropped
  // for that tag.
  if (symbolic) {
    put32(bytes, 16, flags);
  }
  appendUtf16(bytes, substitute);
  appendUtf16(bytes, print);
  // The data length leaves out the header and can only be filled in once both names are appended.
  put16(bytes, 4, static_cast<uint16_t>(bytes.size() - kReparseHeaderBytes));
  return bytes;
}

// Keeps the low byte of each unit, the inverse of appendUtf16 for ASCII. It goes by length and
// does not look for a terminator.
std::string narrow(const LinkTarget& target) {
  std::string text;
  for (uint32_t i = 0; i < target.length; ++i) {
    text.push_back(static_cast<char>(target.text[i]));
  }
  return text;
}

TEST(ReparseLink, TakesThePrintNameAndTheKind) {
  struct Case {
    const char* what;
    uint32_t tag;
    const char* substitute;
    const char* print;
    uint32_t flags;
    LinkKind kind;
    bool relative;
    const char* target;
  };
  const Case cases[] = {
      {"an absolute symbolic link", kReparseTagSymbolicLink, "\\??\\C:\\Users\\x", "C:\\Users\\x",
       0, LinkKind::Symbolic, false, "C:\\Users\\x"},
      {"a relative symbolic link", kReparseTagSymbolicLink, "..\\a\\b", "..\\a\\b",
       kSymbolicLinkRelative, LinkKind::Symbolic, true, "..\\a\\b"},
      {"a junction", kReparseTagMountPoint, "\\??\\D:\\data", "D:\\data", 0, LinkKind::Junction,
       false, "D:\\data"},
      {"a junction without a print name", kReparseTagMountPoint, "\\??\\D:\\data", "", 0,
       LinkKind::Junction, false, "\\??\\D:\\data"},
      {"a junction's unused flag field is the path", kReparseTagMountPoint, "\\??\\E:\\", "E:\\",
       kSymbolicLinkRelative, LinkKind::Junction, false, "E:\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = linkData(c.tag, c.substitute, c.print, c.flags);
    LinkTarget target{};
    ASSERT_TRUE(parseReparseLink(ByteView{bytes.data(), uint32_t(bytes.size())}, target));
    EXPECT_EQ(target.kind, c.kind);
    EXPECT_EQ(target.relative, c.relative);
    EXPECT_EQ(narrow(target), c.target);
    // The length does not count a terminator: the unit just after the text is 0.
    EXPECT_EQ(target.text[target.length], 0);
  }
}

// Each case damages one aspect of the same valid link, so a refusal can be traced to that damage.
// The undamaged data has 12 bytes of fields after the header, then 16 bytes of substitute name and
// 8 of print name, which makes a data length of 36.
TEST(ReparseLink, RefusesDataThatDoesNotHoldItsNames) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*spoil)(std::vector<uint8_t>&);
  };
  const Case cases[] = {
      {"another tag", [](std::vector<uint8_t>& b) { put32(b, 0, 0x80000017); }},
      {"the print name past the data", [](std::vector<uint8_t>& b) { put16(b, 12, 0xFFF0); }},
      {"the print name longer than the data",
       [](std::vector<uint8_t>& b) { put16(b, 14, 0xFFFE); }},
      {"an odd length", [](std::vector<uint8_t>& b) { put16(b, 14, 3); }},
      {"the data length cuts the names short", [](std::vector<uint8_t>& b) { put16(b, 4, 14); }},
      {"the data length shorter than the fields", [](std::vector<uint8_t>& b) { put16(b, 4, 6); }},
      {"a NUL in the target", [](std::vector<uint8_t>& b) { put16(b, b.size() - 4, 0); }},
      {"no names at all",
       [](std::vector<uint8_t>& b) {
         // Both lengths have to go: with only the print name empty, the parser would fall back to
         // the substitute.
         put16(b, 10, 0);
         put16(b, 14, 0);
       }},
      {"only the header", [](std::vector<uint8_t>& b) { b.resize(kReparseHeaderBytes); }},
      {"not even a tag", [](std::vector<uint8_t>& b) { b.resize(3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, since spoil changes the bytes in place. A data length of 14 then
    // leaves 2 bytes for names that need 24, and 6 does not even cover the 12 bytes of fields. The
    // NUL case hits the backslash of C:\t, inside the name and not at its end.
    std::vector<uint8_t> bytes = linkData(kReparseTagSymbolicLink, "\\??\\C:\\t", "C:\\t", 0);
    c.spoil(bytes);
    LinkTarget target{};
    // Cleared first, so that the error checked below must come from this parse and not from the
    // case before.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(parseReparseLink(ByteView{bytes.data(), uint32_t(bytes.size())}, target));
    EXPECT_EQ(GetLastError(), ERROR_NTFS_INVALID);
  }
}

// Pins the limit from both sides: exactly kMaxLinkTargetUnits units pass, and one more is refused
// rather than cut to fit.
TEST(ReparseLink, ALongestTargetIsTakenAndOneUnitMoreIsNot) {
  std::string longest(kMaxLinkTargetUnits, 'a');
  for (uint32_t extra = 0; extra < 2; ++extra) {
    // Both names get the same text, so the target has the tested length whichever of them is
    // taken.
    std::string text = longest + std::string(extra, 'b');
    std::vector<uint8_t> bytes =
        linkData(kReparseTagSymbolicLink, text, text, kSymbolicLinkRelative);
    LinkTarget target{};
    EXPECT_EQ(parseReparseLink(ByteView{bytes.data(), uint32_t(bytes.size())}, target), extra == 0);
  }
}

// Interix content is an eight-byte magic, its last byte 1, then the target in UTF-16. There is no
// length field, so the target's length follows from the content size: "x" makes 10 bytes, of which
// 2 are the target.
std::vector<uint8_t> interix(const std::string& target) {
  std::vector<uint8_t> bytes = {'I', 'n', 't', 'x', 'L', 'N', 'K', 1};
  appendUtf16(bytes, target);
  return bytes;
}

// The content has no flag for the kind of path; a leading slash alone makes the target absolute.
TEST(InterixLink, ReadsTheTargetAfterTheMagic) {
  struct Case {
    const char* target;
    bool relative;
  };
  const Case cases[] = {{"../up/file", true}, {"/mnt/abs", false}, {"x", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::vector<uint8_t> bytes = interix(c.target);
    LinkTarget target{};
    ASSERT_TRUE(parseInterixLink(ByteView{bytes.data(), uint32_t(bytes.size())}, target));
    EXPECT_EQ(target.kind, LinkKind::Interix);
    EXPECT_EQ(target.relative, c.relative);
    EXPECT_EQ(narrow(target), c.target);
  }
}

// Each entry breaks one rule: the last magic byte, an 11-byte content that ends in half a unit, a
// zero unit after the text, a magic with no target, a magic cut at four bytes, and a target of
// 4096 units.
TEST(InterixLink, RefusesWhatIsNoLink) {
  std::vector<uint8_t> wrongMagic = interix("t");
  wrongMagic[7] = 2;
  std::vector<uint8_t> odd = interix("ab");
  odd.pop_back();
  std::vector<uint8_t> nul = interix("a");
  nul.push_back(0);
  nul.push_back(0);
  const std::vector<uint8_t> cases[] = {
      wrongMagic, odd, nul, interix(""), {'I', 'n', 't', 'x'}, interix(std::string(4096, 'x'))};
  for (const std::vector<uint8_t>& bytes : cases) {
    LinkTarget target{};
    EXPECT_FALSE(parseInterixLink(ByteView{bytes.data(), uint32_t(bytes.size())}, target))
        << bytes.size() << " bytes";
  }
}

TEST(SlashTarget, RelativeTargetsOnlyGetForwardSlashes) {
  std::vector<uint8_t> relative =
      linkData(kReparseTagSymbolicLink, "a\\b\\c", "a\\b\\c", kSymbolicLinkRelative);
  std::vector<uint8_t> absolute = linkData(kReparseTagSymbolicLink, "\\??\\C:\\a", "C:\\a", 0);
  // One target serves both parses, so the second must replace the text, the length and the
  // relative state left by the first. A stale relative state would turn C:\a into C:/a.
  LinkTarget target{};
  ASSERT_TRUE(parseReparseLink(ByteView{relative.data(), uint32_t(relative.size())}, target));
  slashTarget(target);
  EXPECT_EQ(narrow(target), "a/b/c");
  ASSERT_TRUE(parseReparseLink(ByteView{absolute.data(), uint32_t(absolute.size())}, target));
  slashTarget(target);
  EXPECT_EQ(narrow(target), "C:\\a");
}

// The refused list holds near misses of accepted tags: 0x9000001B differs from 0x9000001A in the
// lowest bit, and 0x8000001A in one high bit. The accepted 0x9000101A and 0x9000F01A differ from
// it only in bits 12 to 15, so those bits must not matter, while the others here do.
TEST(ContentKeptElsewhere, KnowsTheTagsOfContentOffTheVolume) {
  const uint32_t elsewhere[] = {0x80000013, 0x9000001A, 0x9000F01A, 0x9000101A,
                                0xC0000004, 0x80000007, 0x80000021};
  const uint32_t here[] = {
      0x80000017, kReparseTagSymbolicLink, kReparseTagMountPoint, 0, 0x9000001B, 0x8000001A};
  for (uint32_t tag : elsewhere) {
    EXPECT_TRUE(contentKeptElsewhere(tag)) << std::hex << tag;
  }
  for (uint32_t tag : here) {
    EXPECT_FALSE(contentKeptElsewhere(tag)) << std::hex << tag;
  }
}

}  // namespace
