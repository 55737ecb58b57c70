# SPDX-License-Identifier: MIT
# armhf: 32-bit Arm with hardware floating point, little-endian, char unsigned
# (Debian's g++-arm-linux-gnueabihf).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KADLOWEN_CROSS_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
