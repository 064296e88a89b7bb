#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# it only calls apt-get when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config clang lld libclang-rt-14-dev clang-format
  libboost-all-dev liblog4cplus-dev libxml2-dev libxml2-utils libyajl-dev
  libsqlite3-dev sqlite3 libicu-dev libssl-dev openssl libpcap-dev zlib1g-dev libjemalloc-dev
  dpdk-dev libdpdk-dev libnuma-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-cryptography iputils-ping
  tcpdump tshark wireshark-common iputils-arping curl netcat-openbsd iproute2 nginx-light tinyproxy nftables
  dnsmasq-base dnsutils tcpreplay
  freetds-bin
  softflowd nfdump nfdump-sflow pmacct libndpi-dev
  slapd ldap-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  echo "installing: ${missing[*]}"
  # tshark asks whether non-root users may capture; answer once, non-interactively.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
