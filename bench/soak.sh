#!/usr/bin/env bash
# Soak: the agent for a long run at 1-s collection (every group), 100 pushed requests a second and
# a plugin every 5 s, against a local ZooKeeper and the stand-in services. Its resident memory,
# descriptors and threads are sampled every minute; the figure is their growth from the end of the
# warm-up to the end of the run. Not a test: run it by hand on a quiet machine.
#
#   bench/soak.sh [seconds]    # default 3600; warm-up: 600 s, or half the run when shorter
#
# Everything (samples.csv, the logs, the spool) stays in a new folder under $TMPDIR (or /tmp),
# printed at the end. The ports are the first free ones from $SOAK_PORT (23300) up. Uses the
# programs already built in $BUILD_DIR (scripts/build agent standin).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build}
duration=${1:-3600}
warmup=$((duration < 1200 ? duration / 2 : 600))
tool=soak
agent_ip=127.0.0.2
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"
begin_run 1 "${SOAK_PORT:-23300}"
out=$tmp
mkdir -p "$out/zk" "$out/plugin" "$out/scripts"

scripts/zk-server "$out/zk" "$zk_port" >"$out/zk.log" 2>&1 &
pids+=($!)
wait_for_port "$zk_port" ZooKeeper

cp tools/standin/example/scripts/uptime.sh "$out/scripts/"
cat >"$out/heartbeat.json" <<JSON
{"MonitorItems": [{"Id": 1, "Frequency": 5, "ScriptName": "uptime.sh",
                   "MetricName": "sys.host.soak.uptime", "ReportType": 0, "ScriptTimeout": 10}]}
JSON
"$build/tools/standin/standin" --zk="127.0.0.1:$zk_port" --grpc_port="$grpc_port" \
  --http_port="$standin_http" --transfer_path=/soak/transfer --heartbeat_path=/soak/heartbeat \
  --heartbeat_file="$out/heartbeat.json" --scripts_dir="$out/scripts" >"$out/standin.log" 2>&1 &
pids+=($!)
wait_for_registration "$out/standin.log"

# The example configuration at 1-s collection for every group, on this run's ports and folders.
jq --arg zk "127.0.0.1:$zk_port" --arg out "$out" --arg wget "http://127.0.0.1:$standin_http/" \
  --argjson port "$agent_port" '
  .ip = "127.0.0.2" | .zk = $zk
  | .plugin = {dir: "\($out)/plugin/", wget: $wget}
  | .heartbeat += {ns: "/soak/heartbeat", interval: 10, alive_interval: 10}
  | .transfer += {ns: "/soak/transfer", addr: "", gray: "", enabled: true, interval: 1}
  | .interval = {cpu: 1, net: 1, mem: 1, load: 1, diskio: 1, agent: 1}
  | .log += {logdir: "\($out)/log", logprefix: "agent", loglevel: "INFO"}
  | .limit += {cpu_disable: true, memory_disable: true}
  | .http = {enabled: true, listen_port: $port}
  | .package = {size: 100, frequency: 1, queuelen: 10000}
  | .resend += {datadir: "\($out)/spool/transfer", datadirgray: "\($out)/spool/gray"}
  ' etc/cfg.example.json >"$out/cfg.json"
"$build/bin/agent" -c "$out/cfg.json" >"$out/agent.out" 2>&1 &
agent=$!
pids+=("$agent")
wait_for_port "$agent_port" agent

# 100 requests a second of 10 records each, on one kept-alive connection.
printf '[%s]' "$(for i in $(seq 0 9); do
  printf '{"Metric":"soak.push","Endpoint":"127.0.0.2","Tags":"n=%d","Value":%d,"Timestamp":%d,"MetricType":"gauge","Frequency":1}' \
    "$i" "$i" "$(date +%s)"
  [ "$i" -lt 9 ] && printf ','
done)" >"$out/push.json"
yes "url = \"http://127.0.0.1:$agent_port/api/update\"" | head -n $((duration * 100)) |
  curl -s --rate 100/s -H 'Content-Type: application/json' -d @"$out/push.json" -K - \
    >/dev/null 2>"$out/push.err" &
pids+=($!)

sample() {  # minute
  local rss fds threads
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$agent/status")
  fds=$(find "/proc/$agent/fd" -mindepth 1 -maxdepth 1 | wc -l)
  echo "$1,$rss,$fds,$threads" | tee -a "$out/samples.csv"
}
echo "minute,rss_kb,fds,threads" | tee "$out/samples.csv"
start=$(date +%s)
minute=0
sample 0
while [ $(($(date +%s) - start)) -lt "$duration" ]; do
  # In the background, so that Ctrl-C or SIGTERM stop everything at once rather than after it.
  sleep $((start + (minute + 1) * 60 - $(date +%s) > 0 ? start + (minute + 1) * 60 - $(date +%s) : 0)) &
  wait $!
  minute=$((minute + 1))
  kill -0 "$agent" 2>/dev/null || fail "the agent ended at minute $minute; see $out"
  sample "$minute"
done

awk -F, -v warm=$((warmup / 60)) -v out="$out" '
  NR > 1 && $1 == warm { r0 = $2; f0 = $3; t0 = $4 }
  NR > 1 { r1 = $2; f1 = $3; t1 = $4; last = $1 }
  END {
    printf "soak: %d min, growth after minute %d: rss %+d kB (%d -> %d), fds %+d (%d -> %d), threads %+d (%d -> %d); samples in %s/samples.csv\n",
      last, warm, r1 - r0, r0, r1, f1 - f0, f0, f1, t1 - t0, t0, t1, out
  }' "$out/samples.csv"
curl -s "http://127.0.0.1:$standin_http/stats" >"$out/standin-stats.json" || true
