# SPDX-License-Identifier: MIT
# Per-generator CPack settings: the Windows zip holds its files at the top, while the source
# tarball unpacks into one directory named with the version.
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  if(DEFINED CPACK_KADLOWEN_SOURCE_DATE_EPOCH)
    # Every entry gets the build's one time, the executable's too, in UTC (a zip's own times are
    # local), and the one owner root, so that the zip is the same wherever, whenever and by whom
    # it is made; SHA256SUMS beside it.
    set(ENV{SOURCE_DATE_EPOCH} ${CPACK_KADLOWEN_SOURCE_DATE_EPOCH})
    set(ENV{TZ} UTC)
    set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/zip-owners.cmake
                                 ${CMAKE_CURRENT_LIST_DIR}/sha256sums.cmake)
  endif()
else()
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
