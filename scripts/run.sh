#!/usr/bin/env bash
# Installs what is missing, builds the release programs and runs the gateway with the bundled
# example configuration, together with a demo verification service (port 8080) and a TCP echo
# target (port 7000) so that the whole road can be tried on this machine. Ctrl-C stops all.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target palinor-gateway palinor-crypt

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

/usr/bin/python3 tests/support/echo_target.py --port 7000 >/dev/null &
pids+=($!)
/usr/bin/python3 tests/support/stub_verifier.py --port 8080 >/dev/null &
pids+=($!)

echo "Try: /usr/bin/python3 scripts/demo_client.py  (or open ws://127.0.0.1:8090/demo?port=7000)"
build/palinor-gateway -c config/palinor-gateway.yaml "$@" || status=$?
exit "${status:-0}"
