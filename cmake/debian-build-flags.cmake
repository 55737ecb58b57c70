# SPDX-License-Identifier: MIT
# The hardened preset's compiler and linker flags: Debian's own, as dpkg-buildflags gives them to
# the package build with the hardening features that debian/rules asks for, so that a warning
# that only those flags bring (such as a result that _FORTIFY_SOURCE requires to be checked)
# fails the warnings-as-errors build as well. Read as the first step of project(), before it
# enables the language, which takes CXXFLAGS and LDFLAGS from the environment; CMake reads no
# CPPFLAGS, so they go in front of CXXFLAGS, as debhelper passes them.
if(NOT DEFINED CACHE{KADLOWEN_DEBIAN_CXXFLAGS})
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../debian/rules maintainer_options
       REGEX "^export DEB_BUILD_MAINT_OPTIONS *=")
  string(REGEX REPLACE "^export DEB_BUILD_MAINT_OPTIONS *= *" "" maintainer_options "${maintainer_options}")
  find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  foreach(variable CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=${maintainer_options}
                            ${DPKG_BUILDFLAGS} --get ${variable}
                    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/.. OUTPUT_VARIABLE ${variable}
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  set(KADLOWEN_DEBIAN_CXXFLAGS "${CPPFLAGS} ${CXXFLAGS}" CACHE STRING
      "Debian's CPPFLAGS and CXXFLAGS, from dpkg-buildflags (DEB_BUILD_MAINT_OPTIONS=${maintainer_options})")
  set(KADLOWEN_DEBIAN_LDFLAGS "${LDFLAGS}" CACHE STRING "Debian's LDFLAGS, from dpkg-buildflags")
endif()
set(ENV{CXXFLAGS} "${KADLOWEN_DEBIAN_CXXFLAGS}")
set(ENV{LDFLAGS} "${KADLOWEN_DEBIAN_LDFLAGS}")
