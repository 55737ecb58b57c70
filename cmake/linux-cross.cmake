# SPDX-License-Identifier: MIT
# Cross-compiles for another Debian architecture with Debian's cross compiler for it
# (g++-${KADLOWEN_CROSS_TRIPLET}) and runs what it builds under qemu-user, with the target's
# libraries from Debian's cross packages (-L). A statically linked qemu is the launcher: no
# dynamic loader of the build machine runs in front of the program, so the LD_PRELOAD of the fault
# injection tests reaches the target's loader alone. Debian 12 and 13 name it qemu-ARCH-static
# (qemu-user-static); later releases ship it as qemu-ARCH in qemu-user, which is static there.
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
find_program(KADLOWEN_QEMU NAMES qemu-${KADLOWEN_QEMU_CPU}-static qemu-${KADLOWEN_QEMU_CPU}
             NO_CMAKE_FIND_ROOT_PATH)
if(NOT KADLOWEN_QEMU)
  message(FATAL_ERROR "Neither qemu-${KADLOWEN_QEMU_CPU}-static nor qemu-${KADLOWEN_QEMU_CPU} is "
                      "in the PATH: install qemu-user-static, or qemu-user where that has none")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${KADLOWEN_QEMU} -L /usr/${KADLOWEN_CROSS_TRIPLET})
