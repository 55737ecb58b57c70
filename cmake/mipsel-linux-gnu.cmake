# SPDX-License-Identifier: MIT
# mipsel: 32-bit MIPS, little-endian, char signed (Debian's g++-mipsel-linux-gnu).
set(CMAKE_SYSTEM_PROCESSOR mips)
set(KADLOWEN_QEMU_CPU mipsel)
set(KADLOWEN_CROSS_TRIPLET mipsel-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
