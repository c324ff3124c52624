#!/usr/bin/env bash
# The relay against nginx as a plain reverse proxy, on 127.0.0.1 with wrk:
#   origin  nginx (one worker) serving a 1 KiB page and a 1 MiB file
#   direct  wrk -> origin
#   relay   wrk -> relay (built RelWithDebInfo, the relay's default threads) -> origin
#   nginx   wrk -> nginx (one worker, proxy_pass, keep-alive upstream, proxy_buffering off) -> origin
# Measures req/s and p50/p99 latency of the page at 1 and 64 connections, the 1 MiB file's
# throughput, and the delivery latency of server-sent events through the relay.
# The relay serves only requests that present its key: it hands the key to this script
# through a pipe (LUMETRA_RELAY_KEY_FD), and wrk presents it as the window's cookie
# (relay_cookie.lua). Everything runs in a temporary folder and is stopped at the end.
# BENCH_SECONDS (default 4) sets each wrk run's length, BENCH_ROUNDS (default 3) how many
# times each is measured.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
seconds=${BENCH_SECONDS:-4}
rounds=${BENCH_ROUNDS:-3}

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
lumetra_configure relwithdebinfo
ninja -C build/relwithdebinfo relay_bench_server relay_sse_bench >/dev/null

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench: nothing listens on port $1" >&2
  exit 1
}

mkdir -p "$tmp/www"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 > "$tmp/www/page.html"
head -c $((1024 * 1024)) /dev/urandom > "$tmp/www/file.bin"
chmod -R a+rX "$tmp/www"

origin_port=$(free_port)
proxy_port=$(free_port)
common="worker_processes 1; daemon off; master_process on; pid PIDFILE; error_log $tmp/error.log warn;
events { worker_connections 1024; }"
cat > "$tmp/origin.conf" <<CONF
${common//PIDFILE/$tmp/origin.pid}
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$origin_port;
    root $tmp/www;
  }
}
CONF
cat > "$tmp/proxy.conf" <<CONF
${common//PIDFILE/$tmp/proxy.pid}
http {
  access_log off;
  keepalive_requests 1000000;
  upstream origin {
    server 127.0.0.1:$origin_port;
    keepalive 64;
    keepalive_requests 1000000;
  }
  server {
    listen 127.0.0.1:$proxy_port;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
CONF
nginx -p "$tmp" -c "$tmp/origin.conf" -e "$tmp/error.log" & pids+=($!)
nginx -p "$tmp" -c "$tmp/proxy.conf" -e "$tmp/error.log" & pids+=($!)
# The key's pipe: a fifo in the private folder, open here for reading and writing (so that
# opening it doesn't wait for the other end); the relay alone is given it.
mkfifo -m 600 "$tmp/key"
exec {key_fd}<>"$tmp/key"
LUMETRA_RELAY_KEY_FD=$key_fd build/relwithdebinfo/bench/relay/relay_bench_server "http://127.0.0.1:$origin_port" \
  > "$tmp/relay.out" & pids+=($!)
relay_key=""
read -r -t 30 -u "$key_fd" relay_key || true
exec {key_fd}>&-
rm -f "$tmp/key"
[ -n "$relay_key" ] || { echo "bench: the relay handed over no key" >&2; exit 1; }
wait_port "$origin_port"
wait_port "$proxy_port"
for _ in $(seq 200); do [ -s "$tmp/relay.out" ] && break; sleep 0.05; done
relay_port=$(sed -n 's|^http://127.0.0.1:||p' "$tmp/relay.out")
wait_port "$relay_port"

# In microseconds, from wrk's "55.00us", "1.20ms", "1.00s".
micros() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "ms") n *= 1000; else if (u == "s") n *= 1000000;
    printf "%.0f", n }'
}
# wrk CONNECTIONS URL [relay] -> "req/s p50_us p99_us transfer"; "relay" presents the key.
measure() {
  local out
  if [ "${3:-}" = relay ]; then
    out=$(BENCH_RELAY_COOKIE=$relay_key wrk -t1 -c "$1" -d "${seconds}s" --latency -s bench/relay/relay_cookie.lua "$2")
  else
    out=$(wrk -t1 -c "$1" -d "${seconds}s" --latency "$2")
  fi
  local rps p50 p99 transfer
  rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")
  p50=$(micros "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  p99=$(micros "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  transfer=$(awk '/^Transfer\/sec:/ {print $2}' <<<"$out")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "bench: errors against $2:" >&2
    grep "Non-2xx\|Socket errors" <<<"$out" >&2
  fi
  echo "$rps $p50 $p99 $transfer"
}

declare -A url=([direct]="http://127.0.0.1:$origin_port" [relay]="http://127.0.0.1:$relay_port"
                [nginx]="http://127.0.0.1:$proxy_port")
# Rounds take turns between the three, so that a change in the machine's load meets all
# of them; the table shows each figure's median over the rounds.
results="$tmp/results"
for round in $(seq "$rounds"); do
  for name in direct relay nginx; do
    echo "$name c1 $(measure 1 "${url[$name]}/page.html" "$name")" >> "$results"
    echo "$name c64 $(measure 64 "${url[$name]}/page.html" "$name")" >> "$results"
    echo "$name big $(measure 8 "${url[$name]}/file.bin" "$name")" >> "$results"
  done
done
python3 - "$results" <<'PY'
import statistics, sys, collections
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    name, kind, rps, p50, p99, transfer = line.split()
    unit = {"KB": 1 / 1024, "MB": 1, "GB": 1024}[transfer[-2:]]
    rows[name, kind].append((float(rps), float(p50), float(p99), float(transfer[:-2]) * unit))
med = lambda name, kind, i: statistics.median(r[i] for r in rows[name, kind])
print(f"{'':7} | {'1 conn req/s':>13} {'p50 us':>8} {'p99 us':>8} | {'64 conn req/s':>13} {'p50 us':>8} {'p99 us':>8} | {'1 MiB, 8 conn':>14}")
for name in ("direct", "relay", "nginx"):
    print(f"{name:7} | {med(name, 'c1', 0):13.0f} {med(name, 'c1', 1):8.0f} {med(name, 'c1', 2):8.0f} | "
          f"{med(name, 'c64', 0):13.0f} {med(name, 'c64', 1):8.0f} {med(name, 'c64', 2):8.0f} | "
          f"{med(name, 'big', 3):9.0f} MiB/s")
over = lambda name: med(name, "c1", 1) - med("direct", "c1", 1)
print(f"\np50 overhead at 1 connection: relay {over('relay'):.0f} us, nginx {over('nginx'):.0f} us")
PY
echo
echo "server-sent events, from the service's write to the page's read (2000 events):"
build/relwithdebinfo/bench/relay/relay_sse_bench 2000
