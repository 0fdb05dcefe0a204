#!/usr/bin/env bash
# Loopback benchmark: palinor-gateway next to websockify and a raw socat TCP relay, all in
# front of the same echo target; prints one table with the ratios. Takes about 2 minutes
# (the figures move with whatever else the machine is doing; see the load average it prints).
#
#   bench/run.sh [BUILD_DIR] [driver options]
#
# BUILD_DIR (default: build) holds a Release build of palinor-gateway, palinor-bench-client
# and palinor-bench-echo; whatever is missing is built there first:
#   cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
#   cmake --build build --target palinor-gateway palinor-bench-client palinor-bench-echo
# Driver options: --seconds S (per sample, default 1.5), --rounds R (default 3), --idle-tunnels N (default 1000),
# --only palinor,socat,websockify,direct (the echo target without relay), --json FILE, --keep (keep logs), --pin,
# --gateway PATH (another palinor-gateway build).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=build
if [[ $# -gt 0 && $1 != --* ]]; then BUILD=$1; shift; fi
[[ $BUILD = /* ]] || BUILD=$ROOT/$BUILD

missing=()
for target in palinor-gateway palinor-bench-client palinor-bench-echo; do
  [[ -x $BUILD/$target ]] || missing+=("$target")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  [[ -f $BUILD/CMakeCache.txt ]] || cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" --target "${missing[@]}" -j "$(nproc)"
fi
# 1000 idle tunnels need about 3000 descriptors in the relay and 1000 in the client.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

exec /usr/bin/python3 "$ROOT/bench/driver.py" --bin-dir "$BUILD" --gateway "$BUILD/palinor-gateway" "$@"
