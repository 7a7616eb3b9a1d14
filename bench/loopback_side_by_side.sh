#!/bin/sh
# Proxy overhead of the loopback server, side by side on loopback with wrk:
#   direct to the upstream, through our forwarder, and through nginx as a reverse proxy.
# Small JSON answers: requests/s and p50/p99 latency. Event stream: median time to first byte.
# Needs the release build (cmake --preset release && cmake --build --preset release),
# wrk, curl and nginx. Usage: bench/loopback_side_by_side.sh [seconds] [connections]
#
# Recorded (release, defaults: 5 s, 32 connections, no pinning; a shared 8-core machine under a
# load of 3.7-9.0; five runs):
#   target      requests/s     p50          p99            event first byte (median of 40)
#   direct      72.4k-119.4k   264-364 us   0.36-5.45 ms   0.23-0.33 ms
#   forwarder   47.0k-116.9k   261-589 us   0.46-6.34 ms   0.38-0.56 ms
#   nginx       48.6k-134.9k   235-543 us   0.58-13.1 ms   0.32-0.41 ms
# Forwarder/nginx throughput 0.86-1.49 (0.97-1.04 in three runs): nginx's throughput is
# matched. Added p99 over direct at most 0.89 ms in every run. Added event first byte
# 0.14-0.23 ms. Forwarder/direct 0.61-1.13: the figures swing with the machine's other load.
set -eu
secs=${1:-5}
conns=${2:-32}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/release/bench
work=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Runs in this shell (not in $(...)) so that the cleanup sees every process id.
start() {  # start <name> <command...>: runs it, waits for the port it prints
  name=$1; shift
  "$@" >"$work/$name.port" 2>"$work/$name.err" &
  pids="$pids $!"
  i=0
  while [ ! -s "$work/$name.port" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
}

start upstream "$bin/bench_loopback_upstream" 2
up=$(head -n1 "$work/upstream.port")
start forwarder "$bin/bench_loopback_forwarder" "http://127.0.0.1:$up/" 2
ours=$(head -n1 "$work/forwarder.port")
nginx_port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
daemon on;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx.err warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  upstream up { server 127.0.0.1:$up; keepalive 64; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://up;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$http_host;
      proxy_buffering off;
    }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
sleep 0.3

run_wrk() {  # run_wrk <label> <port>
  out=$(wrk -t2 -c"$conns" -d"${secs}s" --latency "http://127.0.0.1:$2/api/small")
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(echo "$out" | awk '$1 == "50%" {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  first=$(for i in $(seq 1 40); do
    curl -sN -o /dev/null -w '%{time_starttransfer}\n' "http://127.0.0.1:$2/api/events"
  done | sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)] * 1000}')
  printf '%-10s %12s %10s %10s %16s\n' "$1" "$rps" "$p50" "$p99" "${first} ms"
  echo "$1 $rps" >>"$work/rps"
}

printf '%-10s %12s %10s %10s %16s\n' "target" "requests/s" "p50" "p99" "event first byte"
run_wrk direct "$up"
run_wrk forwarder "$ours"
run_wrk nginx "$nginx_port"
awk '{r[$1]=$2} END {printf "forwarder/nginx throughput: %.2f   forwarder/direct: %.2f\n", r["forwarder"]/r["nginx"], r["forwarder"]/r["direct"]}' "$work/rps"
