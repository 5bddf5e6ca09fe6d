#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the Debian packages this project needs:
#   ./setup.sh build   what the build and the main job need (.ci/packages-build)
#   ./setup.sh test    that and what the test suite needs (.ci/packages), the default
# Run as root, it installs what is missing with apt-get; run as anyone else,
# it prints the command that would, and stops with status 1. Nothing missing:
# status 0 and no output.
set -euo pipefail
cd "$(dirname "$0")"
case ${1:-test} in
  build) lists=(.ci/packages-build) ;;
  test) lists=(.ci/packages-build .ci/packages) ;;
  *) echo "usage: $0 [build|test]" >&2; exit 2 ;;
esac
missing=()
while read -r pkg; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done < <(grep -hv '^\s*#' "${lists[@]}" | grep -v '^\s*$' | sort -u)
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" = 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup.sh: these Debian packages are missing: ${missing[*]}" >&2
  echo "install them as root with:" >&2
  echo "  sudo apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
