#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the tree in Release in build-bench/ and runs the benchmark, which
# prints one table of medians (add --quick for a short smoke run, --db for
# only the rows of a kept database).
#   bash bench/run.sh [--quick] [--db]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
ninja -C "$build" tarn_bench tarnd
# The wrapper and the preload library are only needed for the end-to-end
# rows, which say so when they are missing.
ninja -C "$build" >/dev/null 2>&1 || echo "run.sh: not every target built; end-to-end rows may be skipped" >&2
exec "$build/bin/tarn_bench" "$@"
