#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test the gateway.
# Idempotent: when everything is already installed it only runs dpkg queries.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  libboost1.81-all-dev libboost-url1.81-dev
  libssl-dev openssl
  libyaml-cpp-dev rapidjson-dev
  libpython3.11-dev python3 python3-psutil
  librabbitmq-dev
  googletest libgtest-dev libgmock-dev
  rabbitmq-server erlang-base
  python3-websockets python3-pika python3-prometheus-client
  chromium
  websockify socat
  procps curl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# The broker must never run as a system service on a build machine: tests start their own.
if printf '%s\n' "${missing[@]}" | grep -qx rabbitmq-server; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
