# SPDX-License-Identifier: MIT
# Writes the text file INPUT as OUTPUT with Windows line ends, for the Windows package:
# cmake -DINPUT=... -DOUTPUT=... -P windows-text.cmake
configure_file(${INPUT} ${OUTPUT} @ONLY NEWLINE_STYLE CRLF)
