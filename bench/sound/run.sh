#!/usr/bin/env bash
# Music lighting side by side with PulseAudio's own recorder, in one run. Two private PulseAudio
# daemons, each with a 48 kHz stereo null sink as the default output playing a tone the way a music
# player does (default latency): on one the simulated build of the service runs with one keyboard
# that follows the music, so the service captures, analyses and writes 50 level frames a second to
# it; on the other `parec --latency-msec=10` records the monitor with 10 ms fragments. (On one
# daemon the 10 ms recorder would set the monitor's pace for both.) Over the same window it takes
# both processes' exact CPU time and wake-ups (voluntary context switches), prints the ratio
# service / parec, and the service's busy threads.
# Last, the service idle (no client, no device): its CPU and every thread that wakes.
#   bench/sound/run.sh <build dir> [seconds=20] [rounds=3]
set -euo pipefail
build=${1:?build dir (a test build: it holds driver-service-sim)}
secs=${2:-20}
rounds=${3:-3}
latency=${PAREC_LATENCY_MS:-10}  # the goal compares with 10 ms; other values show the floor
sim=$build/tests/service_builds/driver-service-sim
dir=$(mktemp -d --tmpdir sound-bench.XXXXXX)
pids=()
cleanup() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
unset DISPLAY

# A daemon of its own in $dir/<name> playing the tone; prints its server address.
daemon() { # daemon <name>
  local d=$dir/$1
  mkdir -p "$d/home" "$d/xdg"
  cat > "$d/b.pa" <<PA
load-module module-native-protocol-unix socket=$d/native auth-anonymous=1
load-module module-null-sink sink_name=bench_sink rate=48000 channels=2
set-default-sink bench_sink
PA
  HOME=$d/home XDG_RUNTIME_DIR=$d/xdg pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --log-target="file:$d/log" -F "$d/b.pa" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do PULSE_SERVER=unix:$d/native pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  sox -q -n -r 48000 -c 2 -b 16 -e signed-integer -t raw - synth $(((secs + 10) * rounds + 60)) sine 440 vol 0.3 \
    | PULSE_SERVER=unix:$d/native pacat --rate=48000 --channels=2 --format=s16le >/dev/null 2>&1 &
  pids+=($!)
}
daemon service
daemon parec

# CPU nanoseconds (exact run time) and voluntary context switches over every thread of a process.
usage() { # usage <pid> -> "cpu_ns wakeups"
  local ns=0 w=0 t
  for t in /proc/"$1"/task/*; do
    ns=$((ns + $(cut -d' ' -f1 "$t/schedstat" 2>/dev/null || echo 0)))
    w=$((w + $(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null || echo 0)))
  done
  echo "$ns $w"
}
threads() { # threads <pid> -> per thread: "tid name cpu_ns wakeups"
  local t
  for t in /proc/"$1"/task/*; do
    echo "$(basename "$t") $(tr ' ' _ <"$t/comm") $(cut -d' ' -f1 "$t/schedstat") $(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status")"
  done | sort
}
per_thread() { # per_thread <before> <after>: the threads that ran or woke
  join "$1" "$2" | awk -v t="$secs" '{ c = ($6 - $3) / t / 1e7; w = ($7 - $4) / t; if (c >= 0.001 || w >= 0.1) printf "  %s %.3f%% %.1f/s", $2, c, w } END { print "" }'
}

# Starts the service with `args` on `server` and waits for its line `ready`; sets $svc. Its
# standard input stays open (the simulator reads commands from it).
start_service() { # start_service <server> <ready> <args...>
  local server=$1 ready=$2; shift 2
  local out=$dir/service.$RANDOM
  mkfifo "$out.in"
  PULSE_SERVER=$server "$sim" "$@" <"$out.in" >"$out" 2>/dev/null &
  svc=$!
  exec 9>"$out.in"
  pids+=("$svc")
  for _ in $(seq 400); do grep -q "$ready" "$out" 2>/dev/null && break; sleep 0.05; done
  grep -q "$ready" "$out" || { echo "service did not print '$ready'" >&2; exit 1; }
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
for _ in $(seq "$rounds"); do
  start_service "unix:$dir/service/native" "sound capture started" 0 "keyboard 1"
  PULSE_SERVER=unix:$dir/parec/native parec --latency-msec="$latency" --rate=48000 --channels=2 --format=float32le >/dev/null 2>&1 &
  rec=$!
  pids+=("$rec")
  sleep 3  # both settle to their fragment sizes
  read -r s0 sw0 < <(usage "$svc")
  read -r p0 pw0 < <(usage "$rec")
  threads "$svc" >"$dir/t0"
  sleep "$secs"
  read -r s1 sw1 < <(usage "$svc")
  read -r p1 pw1 < <(usage "$rec")
  threads "$svc" >"$dir/t1"
  awk -v s="$((s1 - s0))" -v sw="$((sw1 - sw0))" -v p="$((p1 - p0))" -v pw="$((pw1 - pw0))" -v t="$secs" -v lat="$latency" -v l="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
    printf "service %.3f%% of a core (%.0f wake-ups/s) | parec %d ms %.3f%% (%.0f wake-ups/s) | ratio %.3f | load %s\n",
      s / t / 1e7, sw / t, lat, p / t / 1e7, pw / t, (p > 0 ? s / p : 0), l }'
  per_thread "$dir/t0" "$dir/t1"
  kill "$rec" "$svc"
  wait "$rec" "$svc" 2>/dev/null || true
done

# Idle: no client and no device (the scan still lists HID devices every second).
start_service "unix:$dir/service/native" "addr :: " 0
sleep 3
read -r s0 _ < <(usage "$svc")
threads "$svc" >"$dir/t0"
sleep "$secs"
read -r s1 _ < <(usage "$svc")
threads "$svc" >"$dir/t1"
awk -v s="$((s1 - s0))" -v t="$secs" 'BEGIN { printf "idle: service %.4f%% of a core; threads (cpu, wake-ups):", s / t / 1e7 }'
per_thread "$dir/t0" "$dir/t1"
exit 0
