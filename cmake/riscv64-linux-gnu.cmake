# SPDX-License-Identifier: MIT
# riscv64: 64-bit RISC-V, little-endian, char unsigned (Debian's g++-riscv64-linux-gnu).
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(KADLOWEN_CROSS_TRIPLET riscv64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
