# SPDX-License-Identifier: MIT
# Per-package CPack settings, read when cpack runs. The Windows zip holds its files at the top.
# The source tarball unpacks into one directory named with the version, and holds the files of
# the commit checked out, as git exports them into the build directory: never a build tree, what
# a package build left behind, or a file that is not committed.
if(CPACK_INSTALLED_DIRECTORIES) # only the source tarball is made of directories
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  list(GET CPACK_INSTALLED_DIRECTORIES 0 source_dir)
  cmake_path(GET CPACK_SOURCE_OUTPUT_CONFIG_FILE PARENT_PATH binary_dir)
  if(NOT IS_DIRECTORY "${binary_dir}")
    message(FATAL_ERROR "No build directory to export the source into: '${binary_dir}'")
  endif()
  set(exported "${binary_dir}/source-from-git")
  file(REMOVE_RECURSE "${exported}")
  execute_process(COMMAND git -C "${source_dir}" archive --format=tar -o "${exported}.tar" HEAD
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "git could not export the commit of ${source_dir}: ${failed}")
  endif()
  file(ARCHIVE_EXTRACT INPUT "${exported}.tar" DESTINATION "${exported}")
  file(REMOVE "${exported}.tar")
  set(CPACK_INSTALLED_DIRECTORIES "${exported};/")
  set(CPACK_IGNORE_FILES "")
else()
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  if(CPACK_KADLOWEN_UNDATED)
    message(FATAL_ERROR "${CPACK_KADLOWEN_UNDATED}")
  elseif(DEFINED CPACK_KADLOWEN_SOURCE_DATE_EPOCH)
    # Every entry gets the build's one time, the executable's too, in UTC (a zip's own times are
    # local), and the one owner root, so that the zip is the same wherever, whenever and by whom
    # it is made; SHA256SUMS beside it.
    set(ENV{SOURCE_DATE_EPOCH} ${CPACK_KADLOWEN_SOURCE_DATE_EPOCH})
    set(ENV{TZ} UTC)
    set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/zip-owners.cmake
                                 ${CMAKE_CURRENT_LIST_DIR}/sha256sums.cmake)
  endif()
endif()
