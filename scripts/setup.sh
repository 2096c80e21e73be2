#!/usr/bin/env bash
# Installs every Debian package that building and testing wex-cloner needs.
# Safe to run again: when everything is already installed it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev libzip-dev libarchive-dev libre2-dev libyaml-dev libspng-dev
  libfmt-dev libexpected-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev
  python3 python3-yaml unzip tar
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
