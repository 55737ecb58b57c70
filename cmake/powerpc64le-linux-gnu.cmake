# SPDX-License-Identifier: MIT
# ppc64el: 64-bit POWER, little-endian, char unsigned (Debian's g++-powerpc64le-linux-gnu).
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(KADLOWEN_CROSS_TRIPLET powerpc64le-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
