#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and run Quillnet.
# Quick when everything is already there: apt is only asked when a package is missing.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build pkg-config git
    qt6-base-dev qt6-svg-dev libqt6svg6 qt6-qpa-plugins
    libcurl4-openssl-dev libnl-route-3-dev libsystemd-dev libsecret-1-dev libssl-dev openssl
    libcpp-httplib-dev nlohmann-json3-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    dbus dbus-x11 polkitd pkexec iproute2 procps psmisc
    network-manager network-manager-l2tp
    strongswan-starter strongswan-charon strongswan-swanctl libcharon-extra-plugins
    user-mode-linux kmod xl2tpd ppp
    python3 python3-dbusmock python3-dbus python3-gi
    gnome-keyring libsecret-tools
    xvfb xauth x11-utils imagemagick fonts-dejavu-core
    dpkg-dev fakeroot file desktop-file-utils xdotool iputils-ping
    lintian man-db groff-base bash-completion binutils
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "These packages are missing and installing them needs root: ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
