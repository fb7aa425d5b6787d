#!/usr/bin/env bash
# Installs what the tests need, builds everything warning-free and runs every test.
# Integration tests that need root (network namespaces, a private system bus with polkitd)
# set up and tear down their own environment.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh test -DQN_WERROR=ON
cd build/test
ctest --output-on-failure --timeout 600 -j2
