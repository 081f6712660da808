// The command line of the built binary: modes, conversions, messages and
// exit codes, compared byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/expected_text.h"
#include "tests/support/fixtures.h"

namespace {

// Held as std::string so the cases can join it with + and the usage test can take its size.
// kListing is built from this and kHeader, so both must stay above it: objects at namespace scope
// in one file are initialised from top to bottom.
const std::string kBanner = kBannerText;
const std::string kHeader = kHeaderText;

// Expected for a wrong count of values, and for a value that is zero or no number where one is
// needed. It stands alone, with no banner before it. A number that parses but does not fit gets a
// message of its own instead.
const std::string kInvalid = "tazzle: invalid option(s).\n";
// The upper limit is 2^63 - 1. Letters, a negative sector and 2^63 itself all lead to this one
// text, unlike the recovery values, where letters give kInvalid.
const std::string kFindRange =
    "tazzle: first and last must be sector numbers from 0 to 9223372036854775807.\n";
// Covers both halves of the rule: 24 lies in the range but is no power of two, and 8192 is a power
// of two but too large.
const std::string kClusterRange = "tazzle: cluster must be a power of two from 1 to 4096 sectors.\n";

// The name is the value's word in the message: start, end, mft or cluster. A negative cluster such
// as -8 gets this text and not kClusterRange, so the sign is judged before the power of two.
std::string outOfRange(const std::string& name) {
  return "tazzle: " + name + " is out of range (0 to 9223372036854775807).\n";
}

// One run of the binary. The title becomes part of the test's name, so it must be unique in the
// table and hold only letters, digits or underscores. The expected text is the whole of standard
// output, not a part to search for.
struct CommandCase {
  const char* title;
  std::vector<std::string> arguments;
  std::string expected;
  int exitCode;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CommandCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.title; }

class CommandLine : public testing::TestWithParam<CommandCase> {};

// The empty list gives the run no drive image, so a case whose values pass the checks ends at
// "Can't open drive" with the number the program made of its first value. That message is how the
// table sees a conversion succeed. Standard error must stay empty, because the messages are
// expected on standard output.
TEST_P(CommandLine, PrintsAndExits) {
  const CommandCase& c = GetParam();
  TempDir work;
  ProcessResult result = runTazzle(c.arguments, {}, work.path());
  EXPECT_EQ(result.out, c.expected);
  EXPECT_EQ(result.exitCode, c.exitCode);
  EXPECT_EQ(result.err, "");
}

// No drive opens in these runs, so the listing is the banner and header.
const std::string kListing = kBanner + kHeader;

// Many rows stand in pairs on either side of a limit. With start 63 and end 100, --from takes 63
// and 99 but refuses 62 and 100. Drive numbers are kept to 8 bits: 256 becomes 0, 257 becomes 1
// and -1 becomes 255, while the other values must not wrap, so cluster 264 is refused and not read
// as 8. A leading -1 is taken as an option; after a lone dash it is a value. A start of zero is
// accepted in any spelling that parses, such as "-0" or "00", but an end of "00" is refused like
// "0".
INSTANTIATE_TEST_SUITE_P(
    Modes, CommandLine,
    testing::Values(
        CommandCase{"NoArguments", {}, kListing, 2},
        CommandCase{"DashLowerH", {"-h"}, kBanner + usageText(), 2},
        CommandCase{"DashUpperH", {"-H"}, kBanner + usageText(), 2},
        CommandCase{"SlashLowerH", {"/h"}, kBanner + usageText(), 2},
        CommandCase{"SlashUpperH", {"/H"}, kBanner + usageText(), 2},
        CommandCase{"DashHelp", {"-help", "1", "2"}, kBanner + usageText(), 2},
        CommandCase{"SlashHxyz", {"/Hxyz"}, kBanner + usageText(), 2},
        CommandCase{"DashX", {"-x"}, "tazzle: invalid option 'x'\n" + kListing, 2},
        CommandCase{"SlashQuestion", {"/?"}, "tazzle: invalid option '?'\n" + kListing, 2},
        CommandCase{"UpperCaseKept",
                    {"-X", "0", "1", "2", "1", "1"},
                    "tazzle: invalid option 'X'\n" + kListing,
                    2},
        CommandCase{"NegativeNumberIsAnOption",
                    {"-1", "63", "100", "8", "16"},
                    "tazzle: invalid option '1'\n" + kListing,
                    2},
        CommandCase{"OneValue", {"0"}, kInvalid, 2},
        CommandCase{"FourValues", {"0", "63", "100", "8"}, kInvalid, 2},
        CommandCase{"LoneDashWithFourValues", {"-", "0", "63", "100", "8"}, kInvalid, 2},
        CommandCase{"EndZero", {"0", "63", "0", "8", "16"}, kInvalid, 2},
        CommandCase{"ClusterZero", {"0", "63", "100", "0", "16"}, kInvalid, 2},
        CommandCase{"MftZero", {"0", "63", "100", "8", "0"}, kInvalid, 2},
        CommandCase{"MftLetters", {"0", "63", "100", "8", "abc"}, kInvalid, 2},
        CommandCase{"EndEmpty", {"0", "63", "", "8", "16"}, kInvalid, 2},
        CommandCase{"StartLetters", {"0", "abc", "100", "8", "16"}, kInvalid, 2},
        CommandCase{"StartEmpty", {"0", "", "100", "8", "16"}, kInvalid, 2},
        CommandCase{"StartSignOnly", {"0", "+", "100", "8", "16"}, kInvalid, 2},
        CommandCase{"ClusterNoPowerOfTwo", {"0", "63", "100", "24", "16"}, kClusterRange, 2},
        CommandCase{"Cluster8192IsTooLarge", {"0", "63", "100", "8192", "16"}, kClusterRange, 2},
        CommandCase{"Cluster264IsNotWrapped", {"2", "63", "100", "264", "16"}, kClusterRange, 2},
        CommandCase{"StartPast2To63",
                    {"0", "9223372036854775808", "100", "8", "16"},
                    outOfRange("start"),
                    2},
        CommandCase{"EndPast2To64IsNotWrapped",
                    {"0", "63", "18446744073709551617", "8", "16"},
                    outOfRange("end"),
                    2},
        CommandCase{"MftNegative", {"0", "63", "100", "8", "-16"}, outOfRange("mft"), 2},
        CommandCase{"ClusterNegative", {"0", "63", "100", "-8", "16"}, outOfRange("cluster"), 2},
        CommandCase{"StartMinusOneIsNotWrapped", {"0", "-1", "100", "8", "16"},
                    outOfRange("start"), 2},
        CommandCase{"StartNotBelowEnd", {"0", "100", "100", "8", "16"},
                    "tazzle: start (100) must lie below end (100).\n", 2},
        CommandCase{"StartAboveEnd", {"0", "101", "100", "8", "16"},
                    "tazzle: start (101) must lie below end (100).\n", 2},
        CommandCase{"FindAlone", {"--find"}, kInvalid, 2},
        CommandCase{"FindWithOneSector", {"--find", "0", "5"}, kInvalid, 2},
        CommandCase{"FindRangeBackwards", {"--find", "0", "9", "3"},
                    "tazzle: first (9) must lie below last (3).\n", 2},
        CommandCase{"FindRangeEmpty", {"--find", "0", "9", "9"},
                    "tazzle: first (9) must lie below last (9).\n", 2},
        CommandCase{"FindRangeLetters", {"--find", "0", "x", "9"}, kFindRange, 2},
        CommandCase{"FindRangeNegative", {"--find", "0", "-5", "9"}, kFindRange, 2},
        CommandCase{"FindRangePast2To63", {"--find", "0", "1", "9223372036854775808"}, kFindRange,
                    2},
        CommandCase{"FindDriveThatDoesNotOpen", {"--find", "7"}, "tazzle: Can't open drive 7.\n",
                    2},
        CommandCase{"EndZeroWritten", {"0", "0", "00", "8", "16"}, kInvalid, 2},
        // Values that pass the checks reach the drive, which does not open.
        CommandCase{"DriveThatDoesNotOpen",
                    {"7", "63", "100", "8", "16"},
                    "tazzle: Can't open drive 7.\n",
                    2},
        CommandCase{"DriveLettersIsZero",
                    {"abc", "63", "100", "8", "16"},
                    "tazzle: Can't open drive 0.\n",
                    2},
        CommandCase{
            "Drive256IsZero", {"256", "63", "100", "8", "16"}, "tazzle: Can't open drive 0.\n", 2},
        CommandCase{
            "Drive257IsOne", {"257", "63", "100", "8", "16"}, "tazzle: Can't open drive 1.\n", 2},
        CommandCase{"LoneDashThenMinusOneIsDrive255",
                    {"-", "-1", "63", "100", "8", "16"},
                    "tazzle: Can't open drive 255.\n",
                    2},
        CommandCase{"LoneSlashBeforeFiveValues",
                    {"/", "3", "63", "100", "8", "16"},
                    "tazzle: Can't open drive 3.\n",
                    2},
        CommandCase{"Cluster4096Accepted",
                    {"2", "63", "100", "4096", "16"},
                    "tazzle: Can't open drive 2.\n",
                    2},
        CommandCase{"Largest64BitNumbersAccepted",
                    {"2", "9223372036854775806", "9223372036854775807", "1", "9223372036854775807"},
                    "tazzle: Can't open drive 2.\n", 2},
        CommandCase{"MinusZeroStartAccepted", {"4", "-0", "100", "8", "16"},
                    "tazzle: Can't open drive 4.\n", 2},
        CommandCase{"NumericStartZeroAccepted", {"4", "0", "100", "8", "16"},
                    "tazzle: Can't open drive 4.\n", 2},
        CommandCase{"SignedStartZeroAccepted", {"4", " +0", "100", "8", "16"},
                    "tazzle: Can't open drive 4.\n", 2},
        CommandCase{"StartDoubleZeroAccepted", {"4", "00", "100", "8", "16"},
                    "tazzle: Can't open drive 4.\n", 2},
        CommandCase{"SeventhValueIgnored", {"5", "63", "100", "8", "16", ".", "extra"},
                    "tazzle: Can't open drive 5.\n", 2},
        // --from SECTOR goes before the drive, and the sector lies in the range.
        CommandCase{"FromAlone", {"--from"}, kInvalid, 2},
        CommandCase{"FromWithoutDrive", {"--from", "70"}, kInvalid, 2},
        CommandCase{"FromLetters", {"--from", "abc", "6", "63", "100", "8", "16"}, kInvalid, 2},
        CommandCase{"FromBeforeStart", {"--from", "62", "6", "63", "100", "8", "16"}, kInvalid, 2},
        CommandCase{"FromAtEnd", {"--from", "100", "6", "63", "100", "8", "16"}, kInvalid, 2},
        CommandCase{"FromWithFourValues", {"--from", "70", "6", "63", "100", "8"}, kInvalid, 2},
        CommandCase{"FromAtStart", {"--from", "63", "6", "63", "100", "8", "16"},
                    "tazzle: Can't open drive 6.\n", 2},
        CommandCase{"FromInside", {"--from", "99", "6", "63", "100", "8", "16"},
                    "tazzle: Can't open drive 6.\n", 2},
        // --deleted stands before the values, once or more; the rest as without it.
        CommandCase{"DeletedBeforeValues", {"--deleted", "6", "63", "100", "8", "16"},
                    "tazzle: Can't open drive 6.\n", 2},
        CommandCase{"DeletedTwiceThenLoneDash", {"--deleted", "--deleted", "-", "6", "63", "100", "8", "16"},
                    "tazzle: Can't open drive 6.\n", 2},
        CommandCase{"DeletedAlone", {"--deleted"}, kInvalid, 2},
        CommandCase{"DeletedWithFourValues", {"--deleted", "0", "63", "100", "8"}, kInvalid, 2},
        CommandCase{"DeletedThenHelp", {"--deleted", "-h"}, kBanner + usageText(), 2},
        CommandCase{"DeletedAndFromEitherOrder", {"--deleted", "--from", "70", "6", "63", "100", "8", "16"},
                    "tazzle: Can't open drive 6.\n", 2},
        CommandCase{"FromThenDeleted", {"--from", "70", "--deleted", "6", "63", "100", "8", "16"},
                    "tazzle: Can't open drive 6.\n", 2},
        CommandCase{"DeletedThenFind", {"--deleted", "--find", "6"}, kInvalid, 2},
        CommandCase{"OtherLongOption", {"--deleting", "6", "63", "100", "8", "16"},
                    "tazzle: invalid option '-'\n" + kListing, 2}),
    [](const testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.title); });

TEST(CommandLineText, UsageLinesAreSixtyNineCharacters) {
  ProcessResult result = runTazzle({"-h"}, {});
  // The usage text follows the banner, so cutting off the banner's length leaves only the lines to
  // measure. substr throws if the output is shorter than the banner.
  std::string usage = result.out.substr(kBanner.size());
  size_t lines = 0;
  // The body moves start past each line feed, and the loop header counts the line, so lines is
  // still zero-based inside the body.
  for (size_t start = 0; start < usage.size(); ++lines) {
    size_t end = usage.find('\n', start);
    // Has to be fatal: with npos, end + 1 would wrap to 0 and the loop would begin again at the
    // first line without end. It also requires the last line to end in a line feed.
    ASSERT_NE(end, std::string::npos);
    // The line feed is not part of the 69.
    EXPECT_EQ(end - start, 69u) << "line " << lines + 1;
    start = end + 1;
  }
  EXPECT_EQ(lines, 22u);
  // The blank before the line feed belongs to the text; it pads the line to full width, and an
  // editor that strips trailing blanks would break it.
  EXPECT_NE(usage.find("(in sectors). \n"), std::string::npos);
}

// Numbers that fit 63 bits may still lie past byte 2^63 of a drive of
// larger sectors; a cluster of 512 sectors of 4096 bytes is the 2 MiB that
// NTFS makes at most. The drive here is an image of 4096-byte sectors.
TEST(CommandLineRanges, CheckedInTheDrivesOwnSectors) {
  TempDir work;
  // 64 sectors of 4096 bytes, 262144 bytes in all, which is why the cases below that start at 0
  // use 64 as their end.
  DiskImage image(work.file("disk.img"), 64 * 4096);
  Bytes boot(512, 0);
  // Three jump bytes, then "NTFS" and four blanks: 11 bytes. The array also holds a terminating
  // zero, so the copy stops at oem + 11. The escape \x90 ends where it should only because N is no
  // hex digit.
  const char oem[] = "\xEB\x52\x90NTFS    ";
  std::copy(oem, oem + 11, boot.begin());
  // The field is little-endian: 0x00 then 0x10 reads as 0x1000, which is 4096.
  boot[0x0B] = 0x00;  // 4096 bytes per sector
  boot[0x0C] = 0x10;
  // Sectors per cluster, a single byte.
  boot[0x0D] = 1;
  image.writeAt(0, boot);
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  };
  // 2251799813685248 is 2^51, and 2^51 sectors of 2^12 bytes reach byte 2^63 exactly, so this is
  // the first sector that no longer fits.
  const std::string past = "sector 2251799813685248 of 4096 bytes).\n";
  // All these numbers pass the checks made before a drive is opened, so the refusal must come from
  // the sector size. The first case starts at sector 2^51. The second starts at 0 and reaches 2^51
  // only through the mft offset, so the sum is what counts. The third has a cluster of 1024
  // sectors, within the 4096 allowed on the command line, but 1024 * 4096 bytes is 4 MiB.
  for (const Case& c : {
           Case{{"0", "2251799813685248", "2251799813685249", "1", "4"},
                "tazzle: start lies past byte 2^63 of the drive (" + past},
           Case{{"0", "0", "64", "1", "2251799813685248"},
                "tazzle: start + mft lies past byte 2^63 of the drive (" + past},
           Case{{"0", "0", "64", "1024", "4"},
                "tazzle: cluster must be at most 2 MiB: 512 sectors of 4096 bytes.\n"},
       }) {
    // Start, cluster and mft are enough to tell the cases apart when one fails.
    SCOPED_TRACE(c.arguments[1] + " " + c.arguments[3] + " " + c.arguments[4]);
    ProcessResult result = runTazzle(c.arguments, {image.path()}, work.path());
    EXPECT_EQ(result.out, c.expected);
    EXPECT_EQ(result.exitCode, 2);
  }
  // The largest cluster is taken: the run reads the drive.
  ProcessResult largest =
      runTazzle({"0", "0", "64", "512", "4", work.path()}, {image.path()}, work.path());
  // 512 * 4096 bytes is exactly 2 MiB, so the limit itself is allowed. Only the absence of the
  // cluster message is checked, not the exit code or the rest of the log, since the test writes
  // nothing but a boot sector to the image.
  EXPECT_EQ(largest.out.find("tazzle: cluster"), std::string::npos) << largest.out;
}

}  // namespace
