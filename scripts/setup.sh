#!/usr/bin/env bash
# Installs everything that building, running and testing wex-cloner needs: Debian packages, and
# the npm packages recorded in package-lock.json (the code editor's files, which are compiled
# into the binary, and the browser-test driver).
# Safe to run again: when everything is already installed it only checks and returns.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev libdeflate-dev libzip-dev libarchive-dev libre2-dev libyaml-dev libspng-dev
  libfmt-dev libexpected-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libboost1.81-dev libcurl4-openssl-dev libssl-dev openssl curl
  chromium fonts-noto-cjk fonts-noto-color-emoji
  python3 python3-yaml unzip tar
)
# Node.js may come from elsewhere than Debian; install Debian's only when there is none.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm ci leaves node_modules/.package-lock.json behind; when it is newer than the lock file,
# node_modules already holds what the lock records.
if [[ ! -f "$root/node_modules/.package-lock.json" ||
      "$root/package-lock.json" -nt "$root/node_modules/.package-lock.json" ]]; then
  echo "setup: installing npm packages" >&2
  (cd "$root" && npm ci --no-audit --no-fund --loglevel=error >&2)
fi
