#!/usr/bin/env bash
# Static files against nginx: see bench/bench_static.py (median of alternating rounds,
# ratio per round, p99, idle keep-alive memory per connection). Installs wrk and
# nginx-light when they are missing.
#
#   CORVANE_BUILD_DIR=build bench/bench_static.sh [--workers 1 4] [--rounds 5] [--duration 8]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${CORVANE_BUILD_DIR:-$here/../build}"

need_packages=()
command -v wrk >/dev/null 2>&1 || need_packages+=(wrk)
[ -x /usr/sbin/nginx ] || command -v nginx >/dev/null 2>&1 || need_packages+=(nginx-light)
if [ ${#need_packages[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then SUDO=; elif sudo -n true 2>/dev/null; then SUDO=sudo; else
    echo "bench_static: missing ${need_packages[*]}; install them as root" >&2; exit 1
  fi
  echo "bench_static: installing ${need_packages[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q >/dev/null
  $SUDO apt-get install -y -q --no-install-recommends "${need_packages[@]}" >/dev/null
fi

py=/usr/bin/python3
[ -x "$py" ] || py=python3
exec "$py" "$here/bench_static.py" --server "$build/bench/static_server" "$@"
