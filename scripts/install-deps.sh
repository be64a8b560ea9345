#!/usr/bin/env bash
# Installs the Debian packages the build and the simulator need, only those
# that are missing, so a machine that has them all is not touched. Further
# packages named as arguments are installed the same way (the 32-bit build's
# g++-multilib, for one).
set -euo pipefail
# clang and its runtime libraries build the fuzz targets (libFuzzer).
needed=(cmake g++ make libgtest-dev libc6-dev xz-utils e2fsprogs util-linux mount clang libclang-rt-14-dev strace libfuse3-dev fuse3 "$@")
missing=()
for p in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
