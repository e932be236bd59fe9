#!/usr/bin/env bash
# Whole-process CPU of music capture (48 kHz stereo) for 30 s, against a private PulseAudio daemon
# whose default output is a null sink playing a tone the way a music player does (default
# latency, no low-latency keep-alive stream). Usage: bench/sound/run.sh <build dir> [seconds]
set -euo pipefail
build=${1:?build dir (configured with -DDRIVER_BENCH=ON)}
secs=${2:-30}
dir=$(mktemp -d --tmpdir sound-bench.XXXXXX)
mkdir -p "$dir/home" "$dir/xdg"
cat > "$dir/b.pa" <<PA
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=bench_sink rate=48000 channels=2
set-default-sink bench_sink
PA
HOME=$dir/home XDG_RUNTIME_DIR=$dir/xdg pulseaudio -n --daemonize=no --exit-idle-time=-1 \
  --use-pid-file=no --log-target="file:$dir/log" -F "$dir/b.pa" >/dev/null 2>&1 &
daemon=$!
player=
cleanup() {
  set +e
  [ -n "$player" ] && kill "$player" 2>/dev/null
  kill "$daemon" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
export PULSE_SERVER=unix:$dir/native
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
sox -q -n -r 48000 -c 2 -b 16 -e signed-integer -t raw - synth $((2 * secs + 30)) sine 440 vol 0.3 \
  | pacat --rate=48000 --channels=2 --format=s16le >/dev/null 2>&1 &
player=$!
sleep 0.5
"$build/bench/sound/sound_bench" "$secs" idle | tail -n2
"$build/bench/sound/sound_bench" "$secs" | tail -n2
exit 0
