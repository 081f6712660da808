// The Windows build's rules for names from the disk. The mapping is pure
// code on WCHAR, built on every host under a name of its own beside the
// POSIX mapping of the host's makeSafeName.
#include <gtest/gtest.h>

#include <string>

#include "platform/unicode.h"
#include "platform/windows_names.h"

namespace {

// The title ends up in the test's name through the lambda at the end of the suite, so it must be
// unique in the list and hold nothing but letters, digits and underscores.
struct NameCase {
  const char* title;
  std::u16string name;
  std::u16string expected;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.title; }

// UTF-8 makes a failed comparison readable. Only a pointer goes in, so the text counts up to its
// first zero.
std::string shown(const std::u16string& text) { return utf16ToUtf8(text.c_str()); }

// What the name becomes in a buffer of the record recovery's size.
std::u16string safe(const std::u16string& name, uint32_t capacity = 261) {
  // The name may have at most capacity - 1 units, as the zero goes right behind it. The '#'
  // filling makes a lost terminator visible: the result would then run on into the '#' units.
  std::u16string buffer(capacity, u'#');
  buffer.replace(0, name.size(), name);
  buffer[name.size()] = 0;
  makeSafeWindowsName(buffer.data(), capacity);
  return buffer.substr(0, buffer.find(u'\0'));
}

class WindowsSafeName : public testing::TestWithParam<NameCase> {};

TEST_P(WindowsSafeName, Maps) {
  const NameCase& c = GetParam();
  std::u16string result = safe(c.name);
  EXPECT_EQ(shown(result), shown(c.expected));
  // Stable: a safe name stays as it is.
  EXPECT_EQ(shown(safe(result)), shown(result));
}

// The cases also show how the rules combine. A device name counts up to the first dot, blanks
// before that dot ignored, so "CON .txt" gets the mark; "CON:x" does not, as the replaced colon
// leaves "CON_x". "." and ".." turn into underscores with one more in front, while "..." is only
// replaced unit by unit.
INSTANTIATE_TEST_SUITE_P(
    Names, WindowsSafeName,
    testing::Values(
        NameCase{"PlainNameKept", u"report.txt", u"report.txt"},
        NameCase{"LettersOfAnyScriptKept", u"Ünïcødé ☃ 日本語.txt", u"Ünïcødé ☃ 日本語.txt"},
        NameCase{"SurrogatePairKept", u"smile \U0001F600", u"smile \U0001F600"},
        NameCase{"DotFileKept", u".profile", u".profile"},
        NameCase{"InnerDotsAndBlanksKept", u"a . b..c", u"a . b..c"},
        NameCase{"LeadingBlankKept", u" lead", u" lead"}, NameCase{"Dot", u".", u"__"},
        NameCase{"DotDot", u"..", u"___"}, NameCase{"ThreeDots", u"...", u"___"},
        NameCase{"Backslash", u"a\\b", u"a_b"}, NameCase{"Slash", u"a/b", u"a_b"},
        NameCase{"ParentPath", u"..\\..\\evil", u".._.._evil"},
        NameCase{"AlternateStream", u"file:stream", u"file_stream"},
        NameCase{"DriveLetter", u"C:", u"C_"}, NameCase{"Wildcards", u"*?", u"__"},
        NameCase{"QuotesAndAngles", u"\"<>|", u"____"},
        NameCase{"Controls", u"a\x01z\x1F\t", u"a_z__"}, NameCase{"DeleteKept", u"a\x7F", u"a\x7F"},
        NameCase{"TrailingDot", u"name.", u"name_"}, NameCase{"TrailingBlank", u"name ", u"name_"},
        NameCase{"TrailingRun", u"name. .", u"name___"}, NameCase{"Con", u"CON", u"_CON"},
        NameCase{"ConLowerCase", u"con", u"_con"}, NameCase{"ConMixedCase", u"cOn", u"_cOn"},
        NameCase{"Prn", u"PRN", u"_PRN"}, NameCase{"Aux", u"AUX", u"_AUX"},
        NameCase{"Nul", u"NUL", u"_NUL"}, NameCase{"NulWithExtension", u"nul.txt", u"_nul.txt"},
        NameCase{"AuxWithTwoExtensions", u"aux.tar.gz", u"_aux.tar.gz"},
        NameCase{"ConBlankBeforeExtension", u"CON .txt", u"_CON .txt"},
        NameCase{"ConTrailingBlank", u"CON ", u"_CON_"},
        NameCase{"ConTrailingDot", u"con.", u"_con_"}, NameCase{"ConStream", u"CON:x", u"CON_x"},
        NameCase{"Com1", u"COM1", u"_COM1"},
        NameCase{"Com9WithExtension", u"com9.log", u"_com9.log"},
        NameCase{"Com0", u"COM0", u"_COM0"},
        NameCase{"ComSuperscript", u"COM\u00B9", u"_COM\u00B9"},
        NameCase{"Lpt1", u"LPT1", u"_LPT1"},
        NameCase{"Lpt9WithExtension", u"lpt9.txt", u"_lpt9.txt"},
        NameCase{"LptSuperscriptThree", u"lpt\u00B3.x", u"_lpt\u00B3.x"},
        NameCase{"ConsoleInput", u"CONIN$", u"_CONIN$"},
        NameCase{"ConsoleOutput", u"conout$.txt", u"_conout$.txt"},
        NameCase{"Com10IsAName", u"COM10", u"COM10"}, NameCase{"ComAloneIsAName", u"COM", u"COM"},
        NameCase{"ConsoleIsAName", u"CONSOLE", u"CONSOLE"},
        NameCase{"NullIsAName", u"null.txt", u"null.txt"},
        NameCase{"ConInsideIsAName", u"xCON", u"xCON"},
        NameCase{"ConAfterDotIsAName", u"a.con", u"a.con"}, NameCase{"EmptyStaysEmpty", u"", u""}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.title); });

// The leading "_" needs one unit more; where the buffer or NTFS's 255 units
// leave no room, it takes the place of the first unit.
TEST(WindowsSafeNameRoom, MarkReplacesFirstUnitWhenFull) {
  // Capacity counts the terminator: 2 leaves room for one unit, so "." gives "_" here and not the
  // "__" of the larger buffer.
  EXPECT_EQ(shown(safe(u".", 2)), "_");
  EXPECT_EQ(shown(safe(u"..", 3)), "__");
  EXPECT_EQ(shown(safe(u"CON", 4)), "_ON");
  EXPECT_EQ(shown(safe(u"CON", 5)), "_CON");
  // The buffer holds 261 units here, so the limit met is the 255 of a name: 4 + 251 units are
  // full, and the "n" gives way to the mark.
  std::u16string longDevice = u"nul." + std::u16string(251, u'x');  // 255 units
  std::u16string result = safe(longDevice);
  EXPECT_EQ(result.size(), 255u);
  EXPECT_EQ(shown(result), shown(u"_ul." + std::u16string(251, u'x')));
  // 4 + 250 units leave one free, so the mark brings the name to exactly 255 and no unit is lost.
  std::u16string shorter = u"nul." + std::u16string(250, u'x');  // 254 units
  EXPECT_EQ(shown(safe(shorter)), shown(u"_" + shorter));
}

TEST(WindowsSafeNameRoom, NothingWrittenPastTheTerminator) {
  // The length 8 is given because the literal holds a zero that would end it early. "_CON" and its
  // zero take units 0 to 4, so the three "#" from unit 5 on must survive.
  std::u16string buffer(u"CON\0####", 8);
  makeSafeWindowsName(buffer.data(), 8);
  EXPECT_EQ(buffer.substr(0, 5), std::u16string(u"_CON\0", 5));
  EXPECT_EQ(buffer.substr(5), u"###");
}

}  // namespace
