#!/usr/bin/env bash
# Installs the front end's npm packages exactly as package-lock.json pins them, but only
# when node_modules is missing or the lock has changed since the last install: a build
# that runs this every time stays offline and quick once the packages are in place.
set -euo pipefail
ui_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ui_dir"
stamp="node_modules/.tarnwick-lock.sha256"
want="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [ -d node_modules ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
echo "ui: installing npm packages (npm ci)"
npm ci --no-audit --no-fund --prefer-offline
printf '%s' "$want" > "$stamp.part"
mv "$stamp.part" "$stamp"
