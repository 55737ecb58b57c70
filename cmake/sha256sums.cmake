# SPDX-License-Identifier: MIT
# Run by CPack once it has made the packages: writes their SHA-256 sums to SHA256SUMS beside them,
# in the form that sha256sum --check reads.
set(sums "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 ${package} sum)
  get_filename_component(name ${package} NAME)
  string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS "${sums}")
