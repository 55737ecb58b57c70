# SPDX-License-Identifier: MIT
# Run by CPack once it has made the zip, before its sums: every entry gets the owner root, not the
# builder's own user and group, so that the zip does not depend on who builds it.
if(NOT CPACK_KADLOWEN_PYTHON)
  message(FATAL_ERROR "the zip needs Python 3, which CMake did not find when it configured the build")
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND ${CPACK_KADLOWEN_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/zip_owners.py ${package}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not set the owners in ${package}")
  endif()
endforeach()
