#!/usr/bin/env bash
# Installs what the tests need, builds everything warning-free and runs every test.
# Integration tests that need root (network namespaces, a private system bus with polkitd)
# set up and tear down their own environment.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh test -DQN_WERROR=ON
cd build/test
suite=0
ctest --output-on-failure --timeout 600 -j2 -LE tunnel || suite=$?
# The real tunnel inside a User-Mode Linux kernel is timing-bound: it runs last and alone, with
# its output (scenarios, figures, wall time) in the log also when it passes or is skipped.
tunnel=0
started=$(date +%s)
ctest --verbose --timeout 900 -L tunnel || tunnel=$?
echo "tunnel test: wall time $(($(date +%s) - started)) s"
[ "$suite" -eq 0 ] && [ "$tunnel" -eq 0 ]
