# SPDX-License-Identifier: MIT
# armel: 32-bit Arm with software floating point, little-endian, char unsigned
# (Debian's g++-arm-linux-gnueabi).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KADLOWEN_CROSS_TRIPLET arm-linux-gnueabi)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
