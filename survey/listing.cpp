#include "survey/listing.h"

#include <cstdio>

int listDrives() {
  printf("Tazzle (NTFS) Version 0.7\n\n");
  printf(
      "    Start Sector    End Sector      Cluster Size    MFT Offset    \n"
      "==================================================================\n");
  return 2;
}

void listPartitionTable(HANDLE /*drive*/, uint64_t /*tableSector*/) {}

void probeBootSector(HANDLE /*drive*/, uint64_t /*firstSector*/) {}
