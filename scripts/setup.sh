#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, then
# builds libcrypt and libtirpc for the targets the archive lacks
# (scripts/deps.sh, cached across clones). Idempotent; installs and builds
# nothing when everything is present. Daemon packages must not start their
# services, so a policy-rc.d refuses them during install.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

build_pkgs=(cmake ninja-build g++ googletest libgtest-dev libgmock-dev libcrypt-dev
            autoconf automake libtool dpkg-dev
            clang libclang-rt-14-dev g++-mips-linux-gnu binutils-mips-linux-gnu
            qemu-user-static binfmt-support)
test_pkgs=(python3-pytest python3-pexpect python3-pyte python3-scapy python3-sysv-ipc strace tshark
           iproute2 util-linux coreutils dash procps
           dnsmasq kea-dhcp4-server kea-admin isc-dhcp-server isc-dhcp-client dhcpcd5
           hyperfine valgrind ethtool
           tftpd-hpa tftp-hpa rsyslog rpcbind nfs-ganesha nfs-ganesha-vfs
           e2fsprogs dosfstools whois openssl)

want=("${build_pkgs[@]}")
[ "${1:-}" = "--build-only" ] || want+=("${test_pkgs[@]}")

missing=()
for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    policy=/usr/sbin/policy-rc.d
    made_policy=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' > "$policy"; chmod 755 "$policy"; made_policy=1
    fi
    echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    [ "$made_policy" = 1 ] && rm -f "$policy"
fi

# Let static MIPS binaries run directly (also when exec'd by another MIPS process).
if [ -d /proc/sys/fs/binfmt_misc ]; then
    [ -e /proc/sys/fs/binfmt_misc/register ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || true
    update-binfmts --enable qemu-mips >/dev/null 2>&1 || true
fi

# libcrypt for the target, libtirpc (no GSS-API) for the target and the host.
bash "$(dirname "$0")/deps.sh"
