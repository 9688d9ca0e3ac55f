#!/usr/bin/env bash
# Kivo beside the tools people move bytes with, in one run on this machine: scp (aes128-gcm
# and the default cipher) and rsync over an sshd started on 127.0.0.1, Magic Wormhole with its
# own mailbox server and transit relay on 127.0.0.1, iperf3 (UDP with 1400-byte datagrams,
# and TCP), then kivo_bench_transfer. Everyone moves the same bytes
# (1 GiB of random bytes, and 1000 files of 64 KiB), tmpfs at both ends. Prints each rate,
# the CPU seconds per GiB of both ends, the peak RSS of each end, and Kivo's ratio to each;
# then each row's CPU per GiB split by end (scp's and rsync's server end is the sshd that
# served the session, with its children).
#
#   bench/peers.sh [build folder]      (default build/release; run after a build, as root)
#
# Installs openssh-server, rsync, iperf3, time and the Magic Wormhole packages from Debian
# when missing. The sshd runs
# with a throw-away host key and user key in a temporary folder, one sshd per measurement
# so that its CPU time and peak RSS are those of that transfer; everything started here is
# stopped on exit.
set -euo pipefail
# shellcheck source=bench/private_sshd.sh
. "$(dirname "$0")/private_sshd.sh"

build=${1:-build/release}
bench="$build/bench/kivo_bench_transfer"
[[ -x "$bench" ]] || { echo "no $bench: build kivo_bench_transfer first" >&2; exit 1; }

# shellcheck disable=SC2119  # no packages beyond the shared ones
reference_tools_install

work=$(mktemp -d /dev/shm/kivo-peers-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    ss -Hltun "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}

wait_listen() {  # port proto
  for _ in $(seq 200); do
    ss -Hl"$2"n "sport = :$1" | grep -q . && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

now() { date +%s.%N; }

# The data: one large file and a folder of small ones.
src="$work/src"
mkdir -p "$src/small" "$work/dst"
head -c $((1 << 30)) /dev/urandom >"$src/large.bin"
for i in $(seq -w 0 999); do head -c 65536 /dev/urandom >"$src/small/f$i.bin"; done
large_bytes=$(stat -c %s "$src/large.bin")
small_bytes=$((1000 * 65536))
small_count=1000

# The sshd and its keys.
ssh_port=$(free_port)
private_sshd_setup "$work" "$ssh_port" 127.0.0.1
user=$(id -un)
timefmt='%U %S %M'

rows=()  # what|rate|unit|cpu_per_gib|rss_client_kib|rss_server_kib
declare -A split  # what -> "client_cpu_per_gib server_cpu_per_gib"
labels=()  # the order of the split lines

# measure_ssh what unit bytes count -- command...: one transfer against a fresh sshd.
measure_ssh() {
  local what=$1 unit=$2 bytes=$3 count=$4
  shift 5
  rm -rf "$work/dst" && mkdir -p "$work/dst"
  /usr/bin/time -f "$timefmt" -o "$work/server.time" /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
  local srv=$!
  pids+=("$srv")
  wait_listen "$ssh_port" t
  local t0 t1
  t0=$(now)
  /usr/bin/time -f "$timefmt" -o "$work/client.time" "$@"
  t1=$(now)
  sleep 0.5
  kill "$(cat "$work/sshd.pid")"
  wait "$srv" || true
  record "$what" "$unit" "$bytes" "$count" "$t0" "$t1"
}

record() {  # what unit bytes count t0 t1
  local c s
  read -ra c < <(tail -1 "$work/client.time")
  read -ra s < <(tail -1 "$work/server.time")
  rows+=("$(awk -v what="$1" -v unit="$2" -v b="$3" -v n="$4" -v t0="$5" -v t1="$6" \
      -v cu="${c[0]}" -v cs="${c[1]}" -v cm="${c[2]}" -v su="${s[0]}" -v ss="${s[1]}" -v sm="${s[2]}" 'BEGIN {
    t = t1 - t0; rate = (unit == "files/s") ? n / t : b / t / 1e6
    printf "%s|%.1f|%s|%.2f|%d|%d", what, rate, unit, (cu + cs + su + ss) / (b / 2^30), cm, sm }')")
  split["$1"]=$(awk -v b="$3" -v cu="${c[0]}" -v cs="${c[1]}" -v su="${s[0]}" -v ss="${s[1]}" \
    'BEGIN { printf "%.2f %.2f", (cu + cs) / (b / 2^30), (su + ss) / (b / 2^30) }')
  labels+=("$1")
}

check_same() {  # copied_path original_path
  cmp -s "$1" "$2" || { echo "copy differs: $1" >&2; exit 1; }
}

for cipher in aes128-gcm@openssh.com default; do
  copt=()
  [[ $cipher == default ]] || copt=(-c "$cipher")
  name=${cipher%@*}
  measure_ssh "scp $name, 1 GiB" MB/s "$large_bytes" 1 -- \
    scp -q "${ssh_opts[@]}" "${copt[@]}" -P "$ssh_port" "$src/large.bin" "$user@127.0.0.1:$work/dst/"
  check_same "$work/dst/large.bin" "$src/large.bin"
  measure_ssh "scp $name, 1000 x 64 KiB" files/s "$small_bytes" "$small_count" -- \
    scp -q -r "${ssh_opts[@]}" "${copt[@]}" -P "$ssh_port" "$src/small" "$user@127.0.0.1:$work/dst/"
  check_same "$work/dst/small/f999.bin" "$src/small/f999.bin"
done

rsh="ssh ${ssh_opts[*]} -p $ssh_port"
measure_ssh "rsync over ssh, 1 GiB" MB/s "$large_bytes" 1 -- \
  rsync -a --whole-file -e "$rsh" "$src/large.bin" "$user@127.0.0.1:$work/dst/"
check_same "$work/dst/large.bin" "$src/large.bin"
measure_ssh "rsync over ssh, 1000 x 64 KiB" files/s "$small_bytes" "$small_count" -- \
  rsync -a --whole-file -e "$rsh" "$src/small" "$user@127.0.0.1:$work/dst/"
check_same "$work/dst/small/f999.bin" "$src/small/f999.bin"

# Magic Wormhole, against its own mailbox server and transit relay on 127.0.0.1 (the peers
# may still connect to each other directly). Each transfer is timed from the start of the
# send to the end of the receive, so the rendezvous is in the time; the sender zips a folder
# and the receiver unpacks it, both with their temporary files in tmpfs.
mailbox_port=$(free_port)
twist3 wormhole-mailbox --port="tcp:$mailbox_port:interface=127.0.0.1" --channel-db="$work/mailbox.sqlite" \
  >"$work/mailbox.log" 2>&1 &
pids+=($!)
wait_listen "$mailbox_port" t
transit_port=$(free_port)
twist3 transitrelay --port="tcp:$transit_port:interface=127.0.0.1" >"$work/transit.log" 2>&1 &
pids+=($!)
wait_listen "$transit_port" t
wormhole=(wormhole --relay-url "ws://127.0.0.1:$mailbox_port/v1" --transit-helper "tcp:127.0.0.1:$transit_port")

measure_wormhole() {  # what unit bytes count code path
  local what=$1 unit=$2 bytes=$3 count=$4 code=$5 path=$6
  rm -rf "$work/dst" && mkdir -p "$work/dst"
  local t0 t1 snd
  t0=$(now)
  TMPDIR=$work /usr/bin/time -f "$timefmt" -o "$work/client.time" \
    "${wormhole[@]}" send --hide-progress --code "$code" "$path" >"$work/send.log" 2>&1 &
  snd=$!
  pids+=("$snd")
  (cd "$work/dst" && TMPDIR=$work exec /usr/bin/time -f "$timefmt" -o "$work/server.time" \
    "${wormhole[@]}" receive --accept-file --hide-progress "$code") >"$work/receive.log" 2>&1 ||
    { cat "$work/send.log" "$work/receive.log" >&2; exit 1; }
  t1=$(now)
  wait "$snd" || { cat "$work/send.log" >&2; exit 1; }
  record "$what" "$unit" "$bytes" "$count" "$t0" "$t1"
}
measure_wormhole "Wormhole +rendezvous, 1 GiB" MB/s "$large_bytes" 1 7-kivo-large "$src/large.bin"
check_same "$work/dst/large.bin" "$src/large.bin"
measure_wormhole "Wormhole +rendezvous, 1000 x 64 KiB zip" files/s "$small_bytes" "$small_count" 8-kivo-small "$src/small"
[[ $(ls "$work/dst/small" | wc -l) == "$small_count" ]] || { echo "wormhole: files missing" >&2; exit 1; }
check_same "$work/dst/small/f999.bin" "$src/small/f999.bin"

# iperf3: the rate the receiver saw for 1 GiB.
iperf_port=$(free_port)
measure_iperf() {  # what -- client flags...
  local what=$1
  shift 2
  /usr/bin/time -f "$timefmt" -o "$work/server.time" iperf3 -s -1 -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
  local srv=$!
  pids+=("$srv")
  wait_listen "$iperf_port" t
  local t0 t1
  t0=$(now)
  /usr/bin/time -f "$timefmt" -o "$work/client.time" iperf3 -c 127.0.0.1 -p "$iperf_port" -n "$large_bytes" -J "$@" \
    >"$work/iperf.json"
  t1=$(now)
  wait "$srv" || true
  local bps
  bps=$(jq -r '.end.sum_received.bits_per_second // (.end.sum.bits_per_second * (1 - .end.sum.lost_percent / 100))' \
    "$work/iperf.json")
  # The rate is iperf3's own (received bytes over its test time), not the wall clock.
  local secs
  secs=$(awk -v b="$large_bytes" -v bps="$bps" 'BEGIN { printf "%.6f", b * 8 / bps }')
  record "$what" MB/s "$large_bytes" 1 0 "$secs"
}
measure_iperf "iperf3 UDP 1400 B, 1 GiB" -- -u -b 0 -l 1400
measure_iperf "iperf3 TCP, 1 GiB" --

# Kivo: both engines in one process, so its peak RSS is that of both ends together.
/usr/bin/time -f "$timefmt" -o "$work/kivo.time" "$bench" --large "$src/large.bin" --small "$src/small" --dir "$work" \
  >"$work/kivo.out"
cat "$work/kivo.out"
echo
kivo_rss=$(awk '{ print $3 }' "$work/kivo.time" | tail -1)
kivo_row() {  # label line_prefix unit bytes count
  awk -v what="$1" -v prefix="$2" -v unit="$3" -v b="$4" -v rss="$kivo_rss" 'index($0, prefix) == 1 {
    for (i = 1; i <= NF; i++) {
      if ($(i + 1) == "MB/s" && mb == "") mb = $i
      if ($(i + 1) == "files/s") fs = $i
      if ($i == "sender") snd = $(i + 1)
      if ($i == "receiver") rcv = $(i + 1)
      if ($i == "cpu" && $(i + 1) != "sender") both = $(i + 1)
    }
    cpu = (snd != "") ? snd + rcv : both
    printf "%s|%.1f|%s|%.2f|%d|%d\n", what, (unit == "files/s") ? fs : mb, unit, cpu / (b / 2^30), rss, 0
    exit }' "$work/kivo.out"
}
kivo_large=$(kivo_row "Kivo, 1 GiB" "1 file of " MB/s "$large_bytes")
kivo_small=$(kivo_row "Kivo, 1000 x 64 KiB" "1000 files of " files/s "$small_bytes")
kivo_raw1=$(kivo_row "Kivo raw QUIC, 1 stream" "raw QUIC bulk, 1 stream" MB/s "$large_bytes")
kivo_raw4=$(kivo_row "Kivo raw QUIC, 4 streams" "raw QUIC bulk, 4 streams" MB/s "$large_bytes")
kivo_split() {  # label line_prefix bytes
  awk -v prefix="$2" -v b="$3" 'index($0, prefix) == 1 {
    for (i = 1; i <= NF; i++) {
      if ($i == "sender") snd = $(i + 1)
      if ($i == "receiver") rcv = $(i + 1)
    }
    printf "%.2f %.2f", snd / (b / 2^30), rcv / (b / 2^30)
    exit }' "$work/kivo.out"
}
split["Kivo, 1 GiB"]=$(kivo_split "Kivo, 1 GiB" "1 file of " "$large_bytes")
split["Kivo, 1000 x 64 KiB"]=$(kivo_split "Kivo, 1000 x 64 KiB" "1000 files of " "$small_bytes")
kivo_raw=$(printf '%s\n%s\n' "$kivo_raw1" "$kivo_raw4" | sort -t'|' -k2,2 -g | tail -1)

printf '%-40s %12s %16s %22s %10s\n' "" rate "cpu s/GiB (both)" "peak RSS client/server" "Kivo ratio"
show() {  # row kivo_row
  IFS='|' read -r what rate unit cpu rc rs <<<"$1"
  IFS='|' read -r _ krate _ _ _ _ <<<"$2"
  local ratio=""
  [[ -n ${2:-} ]] && ratio=$(awk -v k="$krate" -v r="$rate" 'BEGIN { printf "%.2fx", k / r }')
  printf '%-40s %8s %-7s %12s %12s / %-9s %8s\n' "$what" "$rate" "$unit" "$cpu" "$((rc / 1024)) MiB" \
    "$([[ $rs == 0 ]] && echo "(same)" || echo "$((rs / 1024)) MiB")" "$ratio"
}
show "$kivo_large" ""
show "$kivo_small" ""
show "$kivo_raw1" ""
show "$kivo_raw4" ""
for r in "${rows[@]}"; do
  case $r in
    *files/s*) show "$r" "$kivo_small" ;;
    iperf3*) show "$r" "$kivo_large" ;;
    *) show "$r" "$kivo_large" ;;
  esac
done
IFS='|' read -r _ udp _ _ _ _ <<<"$(printf '%s\n' "${rows[@]}" | grep '^iperf3 UDP')"
IFS='|' read -r _ raw _ _ _ _ <<<"$kivo_raw"
IFS='|' read -r _ large _ _ _ _ <<<"$kivo_large"
awk -v raw="$raw" -v udp="$udp" -v large="$large" 'BEGIN {
  printf "Kivo raw QUIC (the better row) / iperf3 UDP 1400 B: %.2fx; Kivo end to end / that raw QUIC: %.0f%%\n",
    raw / udp, 100 * large / raw }'

echo
printf '%-40s %16s %16s\n' "cpu s/GiB by end" "client/sender" "server/receiver"
for what in "Kivo, 1 GiB" "Kivo, 1000 x 64 KiB" "${labels[@]}"; do
  [[ $what == iperf3* ]] && continue
  read -r c s <<<"${split[$what]}"
  case $what in
    scp* | rsync*) printf '%-40s %16s %16s\n' "$what" "$c" "$s (sshd)" ;;
    *) printf '%-40s %16s %16s\n' "$what" "$c" "$s" ;;
  esac
done
