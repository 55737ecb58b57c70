# SPDX-License-Identifier: MIT
# s390x: 64-bit big-endian IBM Z, where char is unsigned (Debian's g++-s390x-linux-gnu).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(KADLOWEN_CROSS_TRIPLET s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
