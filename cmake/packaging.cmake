# Installation and packages.
#
# Linux:
#   cmake --install BUILD [--prefix DIR]   bin/tazzle, share/man/man1/tazzle.1,
#                                          share/doc/tazzle/README.md
#   cpack -G DEB   (in BUILD)              tazzle_<version>_<arch>.deb
# Windows (the cross build of cmake/mingw-i686.cmake):
#   cpack -G ZIP   (in its build dir)      tazzle-<version>-win32.zip holding
#                                          tazzle.exe and README.txt
#
# tests/tools/make-packages.sh builds and packs both.

set(TAZZLE_RELEASE 0 CACHE STRING "Third part of the package version (0.7.N)")
set(TAZZLE_PACKAGE_VERSION
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${TAZZLE_RELEASE}")

set(CPACK_PACKAGE_NAME tazzle)
set(CPACK_PACKAGE_VERSION ${TAZZLE_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "tazzle developers")
set(CPACK_PACKAGE_CONTACT "tazzle developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "recovers the files of an NTFS partition whose MFT is damaged")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  # A flat folder: the program and its README beside it.
  install(TARGETS tazzle RUNTIME DESTINATION .)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/platform/win32/README.txt
                 ${CMAKE_CURRENT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE WIN32)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tazzle-${TAZZLE_PACKAGE_VERSION}-win32)
else()
  include(GNUInstallDirs)
  install(TARGETS tazzle RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/front/tazzle.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tazzle developers")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The summary above is the first line of the Description field; this is
  # the rest of it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "tazzle reads a drive or a disk image sector by sector over a range of
sectors, takes every sector that begins with FILE for an MFT record and
re-creates the file or directory it describes, with its parent
directories, content, times and attribute bits, under an output
directory. It works where the boot sector or the MFT's own record is
gone, never mounts the volume and never writes to the drive. Run without
arguments it lists the drives, their partitions and the numbers a
recovery needs.")
  # The dependencies come from the binary itself where dpkg-shlibdeps is
  # there to read them. Without it, the C++ runtime is linked in, so the
  # package needs the C library alone, at least the one it was built with.
  find_program(TAZZLE_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(TAZZLE_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    target_link_options(tazzle PRIVATE -static-libstdc++ -static-libgcc)
    execute_process(COMMAND getconf GNU_LIBC_VERSION OUTPUT_VARIABLE libc_version
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(libc_version MATCHES "^glibc ([0-9]+\\.[0-9]+)")
      set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${CMAKE_MATCH_1})")
    else()
      set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
    endif()
  endif()
endif()

include(CPack)
