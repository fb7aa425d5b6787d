#!/usr/bin/env bash
# Installs what the tests need, builds everything warning-free and runs every test.
# Integration tests that need root (network namespaces, a private system bus with polkitd)
# set up and tear down their own environment.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh test -DQN_WERROR=ON
cd build/test
# The real tunnel inside a User-Mode Linux kernel is timing-bound and runs alone
# (`ctest -L tunnel`), not beside the rest.
ctest --output-on-failure --timeout 600 -j2 -LE tunnel
