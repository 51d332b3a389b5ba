#!/usr/bin/env bash
# Runs two builds of bench/desktop_command_corpus and compares their output byte for byte.
# Each run has its own home, configuration, data and cache folders, so nothing of the user's
# is read or written.
#
# usage: bench/desktop_command_corpus.sh <driver A> <driver B> [models folder]   (exit 0: identical)
# Keep both drivers in the build's bin folder: the AI runtime is loaded from beside them.
set -euo pipefail
if [ $# -ne 2 ] && [ $# -ne 3 ]; then
  echo "usage: $0 <driver A> <driver B> [models folder]" >&2
  exit 2
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
run() {
  local name=$1 driver=$2 home="$scratch/home" work="$scratch/work"
  rm -rf "$work" "$home" && mkdir -p "$home"
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    "$driver" "$work" ${models:+"$models"} > "$scratch/$name.txt" 2> "$scratch/$name.err"
}
models=${3:-}
run a "$1"
run b "$2"
echo "calls and files: $(wc -l < "$scratch/a.txt") / $(wc -l < "$scratch/b.txt")"
if cmp -s "$scratch/a.txt" "$scratch/b.txt"; then
  echo "identical ($(sha256sum < "$scratch/a.txt" | cut -c1-16))"
else
  diff "$scratch/a.txt" "$scratch/b.txt" | head -40
  exit 1
fi
