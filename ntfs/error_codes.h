// Error codes of the program's own for what it finds on an NTFS volume,
// carried in the last-error value like the system's codes.
#pragma once

#include <cstdint>

constexpr uint32_t ERROR_NTFS_INVALID = 10801;         // "Invalid NTFS data structure"
constexpr uint32_t ERROR_NTFS_NOTIMPLEMENTED = 10802;  // "NTFS feature not implemented"
