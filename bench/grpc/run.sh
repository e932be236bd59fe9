#!/usr/bin/env bash
# Unary getVersion over h2c: the service against the grpc++ reference (../shared/yardstick from the project root),
# both running at once on the same cores, h2load runs alternated. Prints calls per second,
# p50/p99 latency, CPU seconds and peak RSS of each server per round.
# Usage: bench/grpc/run.sh SERVICE_BINARY REFERENCE_BINARY
#   SERVICE_BINARY: build/src/driver-service (needs 127.0.0.1:3814 free)
#   REFERENCE_BINARY: the yardstick's grpcpp_ref, built in a git-ignored folder
set -euo pipefail
svc_bin=${1:?service binary}; ref_bin=${2:?reference binary}
ROUNDS=${ROUNDS:-5}; N=${N:-200000}; C=${C:-16}; M=${M:-16}; T=${T:-4}
SERVER_CPUS=${SERVER_CPUS:-0-3}; LOAD_CPUS=${LOAD_CPUS:-4-7}
REF_PORT=${REF_PORT:-3815}
work=$(mktemp -d)
printf '\0\0\0\0\0' >"$work/frame"
taskset -c "$SERVER_CPUS" "$svc_bin" >"$work/svc.log" 2>&1 & svc=$!
taskset -c "$SERVER_CPUS" "$ref_bin" --addr "127.0.0.1:$REF_PORT" >"$work/ref.log" 2>&1 & ref=$!
cleanup() { kill "$svc" "$ref" 2>/dev/null || true; wait "$svc" "$ref" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
sleep 1
kill -0 "$svc" "$ref"
cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }   # utime+stime in clock ticks
hwm() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }  # kB
run() {  # pid port -> req/s p50_us p99_us cpu_s peak_rss_kB ok
  local pid=$1 port=$2 log="$work/h2load.log"
  echo 5 >"/proc/$pid/clear_refs"
  local c0; c0=$(cpu "$pid")
  local out; out=$(taskset -c "$LOAD_CPUS" h2load -n "$N" -c "$C" -m "$M" -t "$T" -d "$work/frame" \
    -H 'content-type: application/grpc' -H 'te: trailers' --log-file="$log" \
    "http://127.0.0.1:$port/driver.DriverGrpc/getVersion")
  local c1; c1=$(cpu "$pid")
  local rps; rps=$(awk '/^finished in/ { print $4 }' <<<"$out")
  local ok; ok=$(awk '/^requests:/ { print $8 }' <<<"$out")
  local tck; tck=$(getconf CLK_TCK)
  sort -t$'\t' -k3,3n "$log" | awk -F'\t' -v rps="$rps" -v ok="$ok" -v cpu="$(( c1 - c0 ))" -v tck="$tck" -v rss="$(hwm "$pid")" \
    '{ d[NR] = $3 } END { printf "%s %d %d %.2f %d %s\n", rps, d[int(NR*0.5)+1], d[int(NR*0.99)+1], cpu / tck, rss, ok }'
}
N=20000 run "$svc" 3814 >/dev/null; N=20000 run "$ref" "$REF_PORT" >/dev/null   # warm-up
printf 'round | service req/s | ref req/s | ratio | service p50/p99 us | ref p50/p99 us | service CPU s | ref CPU s | service peak RSS kB | ref peak RSS kB\n'
for r in $(seq 1 "$ROUNDS"); do
  read -r a_rps a_p50 a_p99 a_cpu a_rss a_ok < <(run "$svc" 3814)
  read -r b_rps b_p50 b_p99 b_cpu b_rss b_ok < <(run "$ref" "$REF_PORT")
  ratio=$(awk -v a="${a_rps%.*}" -v b="${b_rps%.*}" 'BEGIN { printf "%.2f", a / b }')
  printf '%s | %s | %s | %s | %s/%s | %s/%s | %s | %s | %s | %s   (ok %s / %s)\n' "$r" "$a_rps" "$b_rps" "$ratio" \
    "$a_p50" "$a_p99" "$b_p50" "$b_p99" "$a_cpu" "$b_cpu" "$a_rss" "$b_rss" "$a_ok" "$b_ok"
done
