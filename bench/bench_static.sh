#!/usr/bin/env bash
# Static files against nginx: see bench/bench_static.py (median of alternating rounds,
# ratio per round, p99, idle keep-alive memory per connection).
#
#   CORVANE_BUILD_DIR=build bench/bench_static.sh [--workers 1 4] [--rounds 5] [--duration 8]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${CORVANE_BUILD_DIR:-$here/../build}"
py=/usr/bin/python3
[ -x "$py" ] || py=python3
exec "$py" "$here/bench_static.py" --server "$build/bench/static_server" "$@"
