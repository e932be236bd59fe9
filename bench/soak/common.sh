# Shared by the soak scripts (sourced, not run).

# kib <VmRSS|VmHWM|...> <pid>: that figure of /proc/<pid>/status, in KiB.
kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$2/status"; }

# wait_port <service log> <pid>: the port the service printed on its log, once it has; on failure
# says so, shows the log, stops the service and exits.
wait_port() {
  local log=$1 pid=$2 port=
  for _ in $(seq 100); do
    port=$(sed -n 's/^addr :: 127\.0\.0\.1:\([1-9][0-9]*\)$/\1/p' "$log" | head -n1)
    [ -n "$port" ] && { echo "$port"; return; }
    sleep 0.1
  done
  echo "service did not start" >&2
  cat "$log" >&2
  kill "$pid" 2>/dev/null || true
  exit 1
}
