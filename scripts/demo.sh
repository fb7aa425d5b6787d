#!/usr/bin/env bash
# Installs what is needed, builds everything and runs the product's main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release
echo
echo "Built: $(ls build/release/bin 2>/dev/null | tr '\n' ' ')"
