#!/usr/bin/env bash
# Installs the Node image library the conversion benchmarks compare against into the build
# folder (<build>/bench-node), never into the product. Several benchmarks may ask at once:
# the install runs under a lock and is skipped when the pinned version is already there.
# usage: bench/install_sharp.sh <build dir>      prints the folder that holds node_modules
set -euo pipefail
SHARP_VERSION=0.34.5
build="$(cd "${1:?usage: install_sharp.sh <build dir>}" && pwd)"
dir="$build/bench-node"
mkdir -p "$dir"
command -v node >/dev/null && command -v npm >/dev/null || { echo "install_sharp: node and npm are needed" >&2; exit 1; }
(
  flock 9
  have="$(node -p "try { require('$dir/node_modules/sharp/package.json').version } catch (e) { '' }" 2>/dev/null || true)"
  if [ "$have" != "$SHARP_VERSION" ]; then
    echo "install_sharp: installing sharp@$SHARP_VERSION into $dir" >&2
    [ -f "$dir/package.json" ] || echo '{"name":"tarnwick-bench-node","private":true}' > "$dir/package.json"
    npm install --prefix "$dir" --no-audit --no-fund --silent "sharp@$SHARP_VERSION" >&2
  fi
) 9>"$dir/.install.lock"
echo "$dir"
