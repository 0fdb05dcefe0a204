#!/usr/bin/env bash
# Configures a fresh Release tree of the project in a temporary folder and compiles one
# source that includes Boost.Beast and one that embeds Python. Fails on any CMake warning, on
# any compiler warning or note, and when the interpreter found is not Debian's python3.11.
#   check_release_build.sh <source dir> <cmake>
set -u
src=$1
cmake=${2:-cmake}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

if ! "$cmake" -S "$src" -B "$tmp" -DCMAKE_BUILD_TYPE=Release -DPALINOR_TESTS=OFF -DPALINOR_BENCH=OFF \
    >"$tmp/configure.log" 2>&1; then
  echo "configure failed:"; cat "$tmp/configure.log"; exit 1
fi
if grep -qi "warning" "$tmp/configure.log"; then
  echo "configure printed a warning:"; cat "$tmp/configure.log"; failed=1
fi

# Debian's interpreter: the shared library that its libpython3.11-dev installs below /usr/lib.
library=$(sed -n 's/^-- Found Python3: \([^ ]*\) .*/\1/p' "$tmp/configure.log")
expected=$(dpkg -L libpython3.11-dev 2>/dev/null | grep '/libpython3\.11\.so$' | head -n1)
if [ -z "$expected" ] || [ "$(readlink -f "$library")" != "$(readlink -f "$expected")" ]; then
  echo "embed library: '$library', expected Debian's '$expected'"; failed=1
fi

# Compiling single objects needs no library to be built first.
for object in mgt_connect.cpp.o metrics_loop.cpp.o; do
  if ! make -C "$tmp/management" "$object" >"$tmp/$object.log" 2>&1; then
    echo "compiling $object failed:"; cat "$tmp/$object.log"; failed=1
  elif grep -Eq "warning|note:" "$tmp/$object.log"; then
    echo "compiling $object printed a warning or note:"; cat "$tmp/$object.log"; failed=1
  fi
done

[ "$failed" -eq 0 ] && echo "release configuration and compiles are clean"
exit "$failed"
