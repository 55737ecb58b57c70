#!/usr/bin/env bash
# Builds the Debian package from a build tree, unpacks it into a temporary directory and runs the
# packaged command on the shipped example: test_package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package" >"$work/cpack.log" ||
  { cat "$work/cpack.log"; exit 1; }
package=$(ls "$work"/package/*.deb)
dpkg-deb --field "$package" Package Version Description
dpkg-deb -x "$package" "$work/root"
test -f "$work/root/usr/share/man/man1/KADLOWEN.1.gz"
"$work/root/usr/bin/KADLOWEN" "$source/examples/mail-with-image.eml" "$work/sunset.gif"
cmp "$work/sunset.gif" "$source/examples/sunset.gif"
echo "the packaged command extracted the example image"
