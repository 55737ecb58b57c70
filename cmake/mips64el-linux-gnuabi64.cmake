# SPDX-License-Identifier: MIT
# mips64el: 64-bit MIPS, little-endian, char signed
# (Debian's g++-mips64el-linux-gnuabi64).
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(KADLOWEN_QEMU_CPU mips64el)
set(KADLOWEN_CROSS_TRIPLET mips64el-linux-gnuabi64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
