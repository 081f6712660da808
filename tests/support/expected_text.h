// The program's own texts as the tests expect them, and the numbers of a
// listing row, for the tests that run the built binaries.
#pragma once

#include <string>
#include <vector>

inline constexpr char kBannerText[] = "Tazzle (NTFS) Version 0.7\n\n";

// The two lines above the listing's rows.
inline constexpr char kHeaderText[] =
    "    Start Sector    End Sector      Cluster Size    MFT Offset    \n"
    "==================================================================\n";

// The sixteen lines of the usage text, each of 69 characters.
std::string usageText();

// The numbers of the first row after "Drive: 0" in the built binary's
// listing of `image`: start, end, and for NTFS cluster size and MFT offset.
std::vector<std::string> listedNumbers(const std::string& image);
