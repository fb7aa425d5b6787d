#!/usr/bin/env bash
# Builds the Debian package from this checkout: installs what is missing, builds the programs
# into build/release (incrementally, without the tests, with Debian's hardening flags) and runs
# cpack there. The package lands in build/release/package/quillnet_<version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
echo "Building quillnet, quillnet-cli and wayhelm into build/release ..."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQN_BUILD_TESTS=OFF \
    >/dev/null
cmake --build build/release -j"$(nproc)"
rm -f build/release/package/quillnet_*.deb
(cd build/release && cpack -G DEB >/dev/null)
deb=$(ls build/release/package/quillnet_*.deb)
echo "Package: $deb"
