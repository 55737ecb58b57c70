# SPDX-License-Identifier: MIT
# Cross-compiles for another Debian architecture with Debian's cross compiler for it
# (g++-${KADLOWEN_CROSS_TRIPLET}) and runs what it builds under qemu-user, with the target's
# libraries from Debian's cross packages (-L). A statically linked qemu is the launcher: no
# dynamic loader of the build machine runs in front of the program, so the LD_PRELOAD of the fault
# injection tests reaches the target's loader alone. Debian 12's is qemu-ARCH-static, in
# qemu-user-static; from Debian 13 on, qemu-user itself is static and names it qemu-ARCH (13's
# qemu-user-static adds the -static names as links to it).
# KADLOWEN_QEMU_CPU names qemu's emulator where it differs from the processor's name.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${KADLOWEN_CROSS_TRIPLET}-g++)
# GoogleTest's build enables C too (its check for threads): the target's C compiler, never the
# build machine's cc, which CMake would otherwise take first.
set(CMAKE_C_COMPILER ${KADLOWEN_CROSS_TRIPLET}-gcc)
set(CMAKE_FIND_ROOT_PATH /usr/${KADLOWEN_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(NOT DEFINED KADLOWEN_QEMU_CPU)
  set(KADLOWEN_QEMU_CPU ${CMAKE_SYSTEM_PROCESSOR})
endif()
# The first of the two names that is statically linked: a dynamically linked qemu (Debian 12's
# qemu-user) would be started by the build machine's loader, which takes the tests' LD_PRELOAD.
# Without one the program still builds; the tests cannot (CMakeLists.txt says why).
if(NOT KADLOWEN_QEMU)
  find_program(KADLOWEN_READELF NAMES ${KADLOWEN_CROSS_TRIPLET}-readelf readelf
               NO_CMAKE_FIND_ROOT_PATH)
  set(dynamic_qemu "")
  foreach(name IN ITEMS qemu-${KADLOWEN_QEMU_CPU}-static qemu-${KADLOWEN_QEMU_CPU})
    unset(qemu_path)
    find_program(qemu_path NAMES ${name} NO_CMAKE_FIND_ROOT_PATH NO_CACHE)
    if(qemu_path AND KADLOWEN_READELF)
      execute_process(COMMAND ${KADLOWEN_READELF} -l ${qemu_path} OUTPUT_VARIABLE headers
                      RESULT_VARIABLE status ERROR_QUIET)
      if(status EQUAL 0 AND NOT headers MATCHES "INTERP")
        set(KADLOWEN_QEMU ${qemu_path} CACHE FILEPATH "The statically linked qemu-user")
        break()
      endif()
      list(APPEND dynamic_qemu ${qemu_path})
    endif()
  endforeach()
endif()
if(KADLOWEN_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KADLOWEN_QEMU} -L /usr/${KADLOWEN_CROSS_TRIPLET})
elseif(NOT KADLOWEN_READELF)
  set(KADLOWEN_NO_EMULATOR "No readelf to tell a statically linked qemu-user: install binutils")
elseif(dynamic_qemu)
  list(JOIN dynamic_qemu " and " dynamic_qemu)
  string(CONCAT KADLOWEN_NO_EMULATOR "${dynamic_qemu}: not a statically linked program (readelf "
                "found an interpreter): install qemu-user-static")
else()
  string(CONCAT KADLOWEN_NO_EMULATOR "Neither qemu-${KADLOWEN_QEMU_CPU}-static nor "
                "qemu-${KADLOWEN_QEMU_CPU} is in the PATH: install qemu-user-static, or "
                "qemu-user where that has none")
endif()
