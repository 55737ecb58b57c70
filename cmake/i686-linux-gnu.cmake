# SPDX-License-Identifier: MIT
# i386: 32-bit x86, little-endian, char signed (Debian's g++-i686-linux-gnu).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KADLOWEN_QEMU_CPU i386)
set(KADLOWEN_CROSS_TRIPLET i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
