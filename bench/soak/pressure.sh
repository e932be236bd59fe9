#!/usr/bin/env bash
# Pressure bench: the service against clients that push, stall and bloat (a benchmark, not a
# test), loopback only, bounded in size and time. Each scenario runs against a fresh simulated
# build of the service (driver-service-sim, any free port, a home folder of its own); the
# service's peak RSS (VmHWM), its RSS after, and its CPU time (user + system) over the scenario
# are read from /proc, with CPU per connection where the scenario opens many. An "idle" row runs
# no client for 10 s, for comparison.
#   bench/soak/pressure.sh [build dir, default build] [scenario...]
# Scenarios: idle push push1m insert stall bomb bodies headers streams h1heads (default: all).
# STALL_SECS (default 75) is how long the stalled connections are held; BOMB_CONNS (default 200)
# how many connections send HPACK bombs.
# Needs the test build (cmake -DDRIVER_TESTS=ON, target driver-service-sim) and the Node packages
# of tests/e2e (npm ci there).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/common.sh"
build=${1:-build}
shift || true
bin="$build/tests/service_builds/driver-service-sim"
out="$build/pressure-$(date -u +%Y%m%dT%H%M%S)"
mkdir -p "$out"
tck=$(getconf CLK_TCK)
STALL_SECS=${STALL_SECS:-75} BOMB_CONNS=${BOMB_CONNS:-200}

cpu() { awk -v t="$tck" '{printf "%.2f", ($14 + $15) / t}' "/proc/$1/stat"; }

run() {  # run <label> <connections, for CPU per connection> <client command...>; none: idle 10 s
  local label=$1 conns=$2; shift 2
  local file=${label//[^A-Za-z0-9,.-]/_}
  local home; home=$(mktemp -d)
  HOME="$home" "$bin" 0 < /dev/null > "$out/service-$file.log" 2>&1 &
  local svc=$! port
  port=$(wait_port "$out/service-$file.log" "$svc") || exit 1
  sleep 1  # start-up settles (first scan, first system sample)
  local start cpu0 result='{}'
  start=$(kib VmRSS "$svc") cpu0=$(cpu "$svc")
  if [ $# -gt 0 ]; then
    local args=("${@//@PORT@/$port}")
    args=("${args[@]//@PID@/$svc}")
    result=$("${args[@]}" 2> "$out/client-$file.err" || echo '{"error": "client failed"}')
  else
    sleep 10
  fi
  local peak now cpu1
  peak=$(kib VmHWM "$svc") now=$(kib VmRSS "$svc") cpu1=$(cpu "$svc")
  kill "$svc"
  wait "$svc" 2>/dev/null || true
  rm -rf "$home"
  local used per='-'
  used=$(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN {printf "%.2f", b - a}')
  [ "$conns" -gt 0 ] && per=$(awk -v u="$used" -v n="$conns" 'BEGIN {printf "%.2f ms", u * 1000 / n}')
  printf '| %s | %d | %d | %d | %s | %s | %s |\n' "$label" $((start / 1024)) $((peak / 1024)) $((now / 1024)) "$used" "$per" "$result" | tee -a "$out/table.md"
}

want() { [ ${#scenarios[@]} -eq 0 ] || [[ " ${scenarios[*]} " == *" $1 "* ]]; }
scenarios=("$@")
py=(python3 "$here/pressure.py" @PORT@ @PID@)
echo "| scenario | RSS before (MiB) | peak RSS (MiB) | RSS after (MiB) | CPU (s) | CPU per connection | client's report |" | tee "$out/table.md"
echo "|---|---|---|---|---|---|---|" | tee -a "$out/table.md"
if want idle; then run idle 0; fi
if want push; then run "1,000 x 100 kB sendMsg, one channel" 0 node "$here/push.mjs" @PORT@ 1000 100000; fi
if want push1m; then run "300 x 1 MB sendMsg, one channel" 0 node "$here/push.mjs" @PORT@ 300 1000000; fi
if want insert; then run "300 x 1 MB insertDb, one channel" 0 node "$here/push.mjs" @PORT@ 300 1000000 insertDb; fi
if want stall; then
  run "4,100 stalled requests, ${STALL_SECS} s" 4100 "${py[@]}" stall 4100 "$STALL_SECS"
  run "8,000 stalled requests, 10 s" 8000 "${py[@]}" stall 8000 10
fi
if want bomb; then run "HPACK bomb: $BOMB_CONNS connections x up to 200 blocks" "$BOMB_CONNS" "${py[@]}" bomb "$BOMB_CONNS"; fi
if want bodies; then run "8 conns x 1,024 streams x 64 KiB unfinished bodies" 8 "${py[@]}" bodies 8 1024 64; fi
if want headers; then run "1 conn x 4,096 streams x 60 KiB headers" 1 "${py[@]}" headers 1 4096 60; fi
if want streams; then run "96 conns x 1,024 streams, no body" 96 "${py[@]}" streams 96 1024; fi
if want h1heads; then run "4,096 HTTP/1.1 heads of 60 KiB, unfinished" 4096 "${py[@]}" h1heads 4096 60; fi
echo "records in $out/"
