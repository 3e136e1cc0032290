#!/bin/sh
# Installs the page packages from the lockfile unless node_modules already matches it (the page
# build and tools/lib.sh both call this).
set -eu
cd "$(dirname "$0")/.."
want="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [ "$(cat node_modules/.vexamora-lock.sha256 2>/dev/null || true)" != "$want" ]; then
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" > node_modules/.vexamora-lock.sha256
fi
