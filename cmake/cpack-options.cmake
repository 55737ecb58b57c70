# SPDX-License-Identifier: MIT
# Per-generator CPack settings: the Windows zip holds its files at the top, while the source
# tarball unpacks into one directory named with the version.
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
