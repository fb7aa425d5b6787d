#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and run Quillnet.
#   bash scripts/install-deps.sh          everything: build, tests, packaging (scripts/test.sh)
#   bash scripts/install-deps.sh --demo   only what scripts/demo.sh builds and runs
# Quick when everything is already there: apt is only asked when a package is missing.
set -euo pipefail

# What the demo builds (quillnet, quillnet-cli, wayhelm, orchsim) and runs: the private system
# bus with polkitd, the simulated dialer in a network namespace, Xvfb with screenshots and the
# scripted walk through the window.
DEMO_PACKAGES=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-svg-dev libqt6svg6 qt6-qpa-plugins
    libnl-route-3-dev libsystemd-dev libsecret-1-dev libssl-dev
    libcpp-httplib-dev nlohmann-json3-dev
    dbus polkitd iproute2 procps iputils-ping
    xvfb xauth imagemagick xdotool fonts-dejavu-core
)
# The rest: the tests (real NetworkManager and strongSwan, a keyring, googletest, D-Bus doubles),
# the packages and their checks, the benchmarks.
TEST_PACKAGES=(
    git openssl
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    dbus-x11 pkexec psmisc systemd-container
    network-manager network-manager-l2tp
    strongswan-starter strongswan-charon strongswan-swanctl libcharon-extra-plugins
    user-mode-linux kmod xl2tpd ppp
    python3 python3-dbusmock python3-dbus python3-gi
    at-spi2-core gir1.2-atspi-2.0
    gnome-keyring libsecret-tools
    x11-utils
    weston qt6-wayland  # the windows as clients of a real Wayland compositor
    openbox  # a window manager for the window's tests under Xvfb
    qt6ct  # a dark qt6ct colour scheme for the window's contrast and looks under a desktop theme
    dpkg-dev fakeroot file desktop-file-utils
    lintian man-db groff-base bash-completion binutils
    debhelper
    libcurl4-openssl-dev  # only a build that loads the system's libcurl (-DQN_SYSTEM_CURL=ON)
)

PACKAGES=("${DEMO_PACKAGES[@]}")
case "${1:-}" in
    --demo) ;;
    "") PACKAGES+=("${TEST_PACKAGES[@]}") ;;
    *)
        echo "usage: bash scripts/install-deps.sh [--demo]" >&2
        exit 2
        ;;
esac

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
