#!/usr/bin/env bash
# Static files: bench/static_server against nginx on the same files (612 B, 64 KiB,
# 1 MiB), both pinned to the same CPUs with the same number of workers, wrk pinned to
# other CPUs. Prints requests per second, p99 latency and the ratio corvane/nginx,
# all measured in this run.
#
#   bench/bench_static.sh            (CORVANE_BUILD_DIR: the build directory, default build)
#   WORKERS="1 4" DURATION=3 ROUNDS=3 CONNECTIONS=64 bench/bench_static.sh
#
# Each file is measured ROUNDS times, corvane and nginx alternating, and the best run
# of each is shown: other work on the machine only ever makes a run slower.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$repo/build}"
server_bin="$build/bench/static_server"
workers_list="${WORKERS:-1 4}"
duration="${DURATION:-3}"
rounds="${ROUNDS:-3}"
connections="${CONNECTIONS:-64}"
wrk_threads="${WRK_THREADS:-4}"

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
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

if [ ! -x "$server_bin" ]; then
  echo "bench_static: $server_bin not found (build first, or set CORVANE_BUILD_DIR)" >&2
  exit 1
fi

cpus="$(nproc)"
max_workers=0
for w in $workers_list; do [ "$w" -gt "$max_workers" ] && max_workers=$w; done
if [ $((max_workers + wrk_threads)) -gt "$cpus" ]; then
  echo "bench_static: needs $((max_workers + wrk_threads)) CPUs, has $cpus" >&2
  exit 1
fi

work="$(mktemp -d /tmp/corvane_bench_XXXXXX)"
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

root="$work/www"
mkdir -p "$root" "$work/nginx"
head -c 612 /dev/urandom >"$root/small.bin"
head -c 65536 /dev/urandom >"$root/medium.bin"
head -c 1048576 /dev/urandom >"$root/large.bin"
# nginx workers may run as another user.
chmod 755 "$work" "$root"
chmod 644 "$root"/*.bin

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# "rps p99_ms" of one wrk run.
measure() {
  local url="$1" out rps p99
  taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c"$connections" -d1s "$url" >/dev/null 2>&1 || true
  out="$(taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c"$connections" -d"${duration}s" \
    --latency "$url" 2>&1)"
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000}
           else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}
           printf "%.2f", v}' <<<"$out")"
  if [ -z "$rps" ] || grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "bench_static: wrk reported problems for $url:" >&2
    echo "$out" >&2
  fi
  echo "${rps:-0} ${p99:-0}"
}

wait_port() {
  local port="$1"
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "bench_static: nothing listens on $port" >&2
  return 1
}

printf "%-8s %-8s %14s %10s %14s %10s %8s\n" workers file corvane_rps p99_ms nginx_rps p99_ms ratio
for workers in $workers_list; do
  server_cpus="0-$((workers - 1))"
  wrk_cpus="$workers-$((workers + wrk_threads - 1))"

  # corvane
  taskset -c "$server_cpus" "$server_bin" --root "$root" --workers "$workers" --port 0 \
    --max-file-streams 100000 \
    >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 1 100); do [ -s "$work/server.out" ] && break; sleep 0.05; done
  corvane_addr="$(head -n1 "$work/server.out")"
  if [ -z "$corvane_addr" ]; then cat "$work/server.err" >&2; exit 1; fi

  # nginx
  nginx_port="$(free_port)"
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
master_process on;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  open_file_cache max=1000 inactive=60s;
  open_file_cache_valid 60s;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
  }
}
EOF
  taskset -c "$server_cpus" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
    2>"$work/nginx/stderr" &
  nginx_pid=$!
  wait_port "$nginx_port"

  for file in small.bin medium.bin large.bin; do
    c_rps=0; c_p99=0; n_rps=0; n_p99=0
    for _ in $(seq 1 "$rounds"); do
      read -r rps p99 < <(measure "http://$corvane_addr/$file")
      if awk -v a="$rps" -v b="$c_rps" 'BEGIN { exit !(a > b) }'; then c_rps=$rps; c_p99=$p99; fi
      read -r rps p99 < <(measure "http://127.0.0.1:$nginx_port/$file")
      if awk -v a="$rps" -v b="$n_rps" 'BEGIN { exit !(a > b) }'; then n_rps=$rps; n_p99=$p99; fi
    done
    ratio="$(awk -v a="$c_rps" -v b="$n_rps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
    printf "%-8s %-8s %14s %10s %14s %10s %8s\n" "$workers" "${file%.bin}" "$c_rps" "$c_p99" \
      "$n_rps" "$n_p99" "$ratio"
  done

  kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true; server_pid=""
  kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""
done
