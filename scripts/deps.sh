#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent: only missing packages are installed, and the package index is
# refreshed once, only when something has to be installed.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config clang-format clang-14 libclang-rt-14-dev
  libboost1.81-dev nlohmann-json3-dev libcli11-dev libre2-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux curl python3-prometheus-client
  # The real programs the system tests drive: a container engine answering
  # `docker`, libvirt without its system service, and the unit checker.
  podman runc netavark aardvark-dns iptables busybox-static
  libvirt-daemon libvirt-clients dnsmasq-base systemd
  # The aarch64 build: Debian's cross compiler, RE2 for arm64 (multiarch),
  # GoogleTest's sources for the target, and user-mode emulation to run it.
  g++-aarch64-linux-gnu libre2-dev:arm64 googletest qemu-user-static
  # Packages and the bare-root tests: a static shell, the package tools.
  dpkg-dev
)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
