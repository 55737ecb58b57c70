#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the release archives for Linux, one for each architecture named (all seven when none
# is): build/linux-archives/KADLOWEN-VERSION-linux-ARCH.tar.gz, each a directory of that name
# holding one statically linked program, its manual page, the README and the licence, with
# SHA256SUMS beside them. From one commit and one toolchain, each archive is the same to the
# byte wherever and by whomever it is made: every entry is dated SOURCE_DATE_EPOCH, or else the
# time of the last commit, owned by 0/0, in sorted order, and gzip records no name or time.
#
# Usage: bash cmake/linux-archives.sh [x86_64 aarch64 armhf i686 ppc64le riscv64 s390x]
set -euo pipefail
cd "$(dirname "$0")/.."

# Each architecture's cross compiler (its toolchain file in cmake/); x86-64 is built natively.
declare -A triplets=([x86_64]="" [aarch64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf
  [i686]=i686-linux-gnu [ppc64le]=powerpc64le-linux-gnu [riscv64]=riscv64-linux-gnu
  [s390x]=s390x-linux-gnu)
architectures=("$@")
((${#architectures[@]})) || architectures=(x86_64 aarch64 armhf i686 ppc64le riscv64 s390x)
for architecture in "${architectures[@]}"; do
  [[ -v triplets[$architecture] ]] ||
    { echo "no such architecture: $architecture (one of ${!triplets[*]})" >&2; exit 2; }
done
if [[ " ${architectures[*]} " == *" x86_64 "* && $(uname -m) != x86_64 ]]; then
  echo "the x86_64 program is built natively, on an x86-64 machine" >&2
  exit 2
fi

version=$(sed -n 's/^project(KADLOWEN VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { echo "no version in project() of CMakeLists.txt" >&2; exit 1; }
# The time of the archives' entries, taken as CMake takes the Windows build's: SOURCE_DATE_EPOCH,
# or else the time of the last commit; outside a clone (an unpacked source tarball), the time of
# CMakeLists.txt, which git archive sets to the commit's. In a clone the files are dated when
# they were checked out, so archives dated by them would differ from clone to clone: where git
# cannot read the commit's time, not being installed or failing, none is made.
epoch=${SOURCE_DATE_EPOCH:-}
if [[ -z $epoch && -e .git ]] && ! epoch=$(git -c safe.directory='*' log -1 --format=%ct 2>&1); then
  echo "no archive made: this is a clone, whose files are dated when they were checked out," \
    "and git cannot read the time of its last commit to date the archives (apt-get install" \
    "git, or set SOURCE_DATE_EPOCH): ${epoch:-no git}" >&2
  exit 1
fi
[[ -n $epoch ]] || epoch=$(stat -c %Y CMakeLists.txt)
# Changes not yet committed make other archives, dated all the same as the commit's. Only git
# can tell (status 1 from git diff); without it, with SOURCE_DATE_EPOCH given, nothing is said.
if [[ -e .git ]] && command -v git >/dev/null; then
  differs=0
  git -c safe.directory='*' diff --quiet HEAD -- CMakeLists.txt cmake src man README.md LICENSE \
    2>/dev/null || differs=$?
  if ((differs == 1)); then
    echo "warning: the tree differs from its last commit; these archives are not that commit's" >&2
  fi
fi
[[ $epoch =~ ^[0-9]+$ ]] ||
  { echo "SOURCE_DATE_EPOCH must be a number of seconds, not '$epoch'" >&2; exit 1; }

# Each cross compiler, before any build starts: the package that brings a missing one.
for architecture in "${architectures[@]}"; do
  triplet=${triplets[$architecture]}
  if [[ -n $triplet ]] && ! command -v "$triplet-g++" >/dev/null; then
    echo "$architecture: no $triplet-g++ to build it (apt-get install g++-$triplet)" >&2
    exit 1
  fi
done

# The programs, built side by side, each into a log of its own: the log when it fails. Each is
# configured afresh, with none of the compiler choices or flags that CMake takes from the
# environment or from the cache of an earlier configure: those would change the program.
build() {
  local architecture=$1 binary_dir=build/linux-$1 options=()
  [[ -z ${triplets[$1]} ]] || options=(--toolchain "$PWD/cmake/${triplets[$1]}.cmake")
  rm -rf "$binary_dir"
  {
    env -u CC -u CXX -u CFLAGS -u CXXFLAGS -u CPPFLAGS -u LDFLAGS -u CMAKE_TOOLCHAIN_FILE \
      cmake -S . -B "$binary_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKADLOWEN_STATIC=ON \
      -DKADLOWEN_BUILD_TESTS=OFF -DKADLOWEN_WARNINGS_AS_ERRORS=ON "${options[@]}" &&
      cmake --build "$binary_dir" --target KADLOWEN -j 2
  } >"build/linux-$architecture.log" 2>&1 ||
    { cat "build/linux-$architecture.log"; echo "$architecture: the build failed"; return 1; }
}
mkdir -p build
jobs=()
for architecture in "${architectures[@]}"; do
  build "$architecture" &
  jobs+=($!)
done
failed=0
for job in "${jobs[@]}"; do
  wait "$job" || failed=1
done
((!failed)) || exit 1

out=build/linux-archives
rm -rf "$out"
mkdir -p "$out/staging"
archives=()
for architecture in "${architectures[@]}"; do
  binary_dir=build/linux-$architecture
  name=KADLOWEN-$version-linux-$architecture
  strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$binary_dir/CMakeCache.txt")
  mkdir "$out/staging/$name"
  "${strip:-strip}" -o "$out/staging/$name/KADLOWEN" "$binary_dir/KADLOWEN"
  chmod 0755 "$out/staging/$name" "$out/staging/$name/KADLOWEN"
  install -m 0644 man/KADLOWEN.1 README.md LICENSE "$out/staging/$name/"
  tar --create --directory="$out/staging" --format=gnu --sort=name --mtime="@$epoch" \
    --owner=0 --group=0 --numeric-owner "$name" | gzip -9 -n >"$out/$name.tar.gz"
  archives+=("$name.tar.gz")
done
rm -rf "$out/staging"
(cd "$out" && sha256sum "${archives[@]}" >SHA256SUMS)
echo "$out: ${archives[*]}, SHA256SUMS"
