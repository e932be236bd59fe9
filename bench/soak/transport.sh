#!/usr/bin/env bash
# Memory soak of the transport against careless and hostile clients (transport.py), loopback
# only, bounded in size and time (a benchmark, not a test). Each scenario runs against a fresh
# test build of the service on a free port, with a store folder of its own; the service's memory
# is read from /proc: VmRSS when idle before the scenario, VmHWM (peak) and VmRSS after it.
# An "idle" row runs no client for the same time, for comparison.
#   bench/soak/transport.sh [build dir, default build]
# Needs the test build (cmake -DDRIVER_TESTS=ON, target driver-service-test).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/common.sh"
build=${1:-build}
bin="$build/tests/service_builds/driver-service-test"
out="soak-transport-$(date -u +%Y%m%dT%H%M%S)"
mkdir -p "$out"


run() {  # run <label> <transport.py arguments...>; with no arguments, an idle run of 10 s
  local label=$1; shift
  local home; home=$(mktemp -d)
  # NOFILE=soft:hard starts the service with that open-file limit.
  HOME="$home" ${NOFILE:+prlimit --nofile="$NOFILE"} "$bin" 0 > "$out/service-$label.log" 2>&1 &
  local svc=$! port
  port=$(wait_port "$out/service-$label.log" "$svc") || exit 1
  sleep 1  # start-up settles (first scan, first system sample)
  local start; start=$(kib VmRSS "$svc")
  local result='{}'
  if [ $# -gt 0 ]; then
    result=$(python3 "$here/transport.py" "$port" "$@" 2> "$out/client-$label.err" || echo '{"error": "client failed"}')
  else
    sleep 10
  fi
  local peak now
  peak=$(kib VmHWM "$svc") now=$(kib VmRSS "$svc")
  kill "$svc"
  wait "$svc" 2>/dev/null || true
  rm -rf "$home"
  printf '| %s | %d | %d | %d | %s |\n' "$label" $((start / 1024)) $((peak / 1024)) $((now / 1024)) "$result" | tee -a "$out/table.md"
}

echo "| scenario | RSS before (MiB) | peak RSS (MiB) | RSS after (MiB) | client's report |" | tee "$out/table.md"
echo "|---|---|---|---|---|" | tee -a "$out/table.md"
run idle
run "200 MiB body, 1 MiB frames" body 200 1048576
run "1,200 MiB body, 1 MiB frames" body 1200 1048576
run "100 MiB body, 21-byte frames" body 100 21
run "15 MB header block" headers 15
run "100 x 9 MiB replies, never read" noread 100 9 10
run "4,000 watch streams on one connection" streams 4000 3
run "19,000 silent connections" idle 19000
NOFILE=4096:4096 run "5,000 silent connections, open-file limit 4,096" idle 5000
echo "records in $out/"
