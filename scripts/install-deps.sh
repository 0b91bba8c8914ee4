#!/usr/bin/env bash
# Installs, with apt-get, whatever the build, the tests and the benchmarks need and the
# machine lacks. Idempotent: packages already present are left alone, and apt-get is not
# touched at all when nothing is missing.
set -euo pipefail

packages=(
  g++ make cmake ninja-build
  libgtest-dev libgmock-dev libbenchmark-dev
  libopenblas-dev libsuitesparse-dev libmetis-dev
  python3
  clang-14 libclang-rt-14-dev
  libpetsc-real-dev openmpi-bin
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
