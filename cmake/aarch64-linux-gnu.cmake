# SPDX-License-Identifier: MIT
# arm64: 64-bit little-endian Arm, where char is unsigned (Debian's g++-aarch64-linux-gnu).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KADLOWEN_CROSS_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
