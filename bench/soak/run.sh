#!/usr/bin/env bash
# Soak of the watch streams, loopback only, bounded in count and time (a benchmark, not a test).
# Starts the test build of the service on a free port, opens SLOW slow readers (slow.py) and
# STREAMS fast streams over CONNS HTTP/2 connections (fast.mjs), has the service publish one
# synthetic system sample every GAP ms for DURATION seconds on the real publish path, and records the
# service's CPU time and memory once a second (soak-<time>/proc.csv).
#   bench/soak/run.sh [build dir, default build]
#   STREAMS=1000 CONNS=8 FAST_PROCS=4 PROBE=10 SLOW=100 DURATION=60 GAP=10
# Needs the test build (cmake -DDRIVER_TESTS=ON, target driver-service-test) and the Node
# packages of tests/e2e (npm ci there).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/common.sh"
build=${1:-build}
bin="$build/tests/service_builds/driver-service-test"
STREAMS=${STREAMS:-1000} CONNS=${CONNS:-8} FAST_PROCS=${FAST_PROCS:-4} PROBE=${PROBE:-10} SLOW=${SLOW:-100} DURATION=${DURATION:-60} GAP=${GAP:-10}
count=$(( DURATION * 1000 / GAP ))
out="soak-$(date -u +%Y%m%dT%H%M%S)"
mkdir -p "$out"

"$bin" 0 > "$out/service.log" 2>&1 &
svc=$!
cleanup() { kill "$svc" 2>/dev/null || true; [ -n "${sampler:-}" ] && kill "$sampler" 2>/dev/null || true; }
trap cleanup EXIT
port=$(wait_port "$out/service.log" "$svc")

tck=$(getconf CLK_TCK)
# t (s), cpu (s, user+system since start), rss (KiB), threads
(
  t0=$(date +%s.%N)
  echo "t,cpu_s,rss_kib,threads" > "$out/proc.csv"
  while kill -0 "$svc" 2>/dev/null; do
    read -r -a st < "/proc/$svc/stat" || break
    rss=$(kib VmRSS "$svc")
    thr=$(kib Threads "$svc")
    awk -v now="$(date +%s.%N)" -v t0="$t0" -v cpu="$(( st[13] + st[14] ))" -v tck="$tck" -v rss="$rss" -v thr="$thr" \
      'BEGIN { printf "%.1f,%.2f,%d,%d\n", now - t0, cpu / tck, rss, thr }' >> "$out/proc.csv"
    sleep 1
  done
) &
sampler=$!

# Half the slow readers over HTTP/1.1 (gRPC-Web), half over HTTP/2 with a closed window.
slow=()
for mode in h1 h2; do
  n=$(( SLOW / 2 ))
  [ "$mode" = h2 ] && n=$(( SLOW - SLOW / 2 ))
  python3 "$here/slow.py" "$port" "$n" "$out/go" "$count" "$mode" \
    > "$out/slow-$mode.json" 2> "$out/slow-$mode.err" &
  slow+=($!)
  for _ in $(seq 200); do grep -q ready "$out/slow-$mode.json" 2>/dev/null && break; sleep 0.1; done
done
# The fast streams are spread over FAST_PROCS client processes, so one client's own speed
# limit does not show as the service's delay; PROBE more streams in a process of their own
# measure the delay the service gives a lightly loaded client.
fast=()
for i in $(seq "$FAST_PROCS"); do
  node "$here/fast.mjs" "$port" $(( STREAMS / FAST_PROCS )) $(( CONNS / FAST_PROCS > 0 ? CONNS / FAST_PROCS : 1 )) "$count" "$GAP" \
    > "$out/fast-$i.json" 2> "$out/fast-$i.err" &
  fast+=($!)
done
node "$here/fast.mjs" "$port" "$PROBE" 1 "$count" "$GAP" > "$out/probe.json" 2> "$out/probe.err" &
fast+=($!)
for f in "$out"/fast-*.err "$out/probe.err"; do
  for _ in $(seq 600); do grep -q open "$f" && break; sleep 0.1; done
done
cpu0=$(awk -F, 'END {print $2}' "$out/proc.csv")
node "$here/fast.mjs" trigger "$port" "$count" "$GAP"
for p in "${fast[@]}"; do wait "$p"; done
touch "$out/go"
for p in "${slow[@]}"; do wait "$p"; done
cpu1=$(awk -F, 'END {print $2}' "$out/proc.csv")
hwm=$(kib VmHWM "$svc")
kill "$sampler" 2>/dev/null || true
sampler=

for f in "$out"/fast-*.json; do echo "fast: $(cat "$f")"; done
echo "probe: $(cat "$out/probe.json")"
for mode in h1 h2; do echo "slow $mode: $(grep -v ready "$out/slow-$mode.json")"; done
awk -F, -v c0="$cpu0" -v c1="$cpu1" -v hwm="$hwm" 'NR > 1 { if ($3 > max) max = $3; last = $0; if (NR == 2) first = $3; t = $1 }
  END { printf "service: CPU %.1f s during the soak, RSS %d KiB at start, %d KiB peak (VmHWM %d KiB), %d s sampled\n",
        c1 - c0, first, max, hwm, t }' "$out/proc.csv"
echo "records in $out/"
