#!/usr/bin/env bash
# Kivo beside reference tools across emulated links. Two network namespaces, the sender's
# and the receiver's, are joined by kivo_link_emu (a TUN device in each; one-way delay of
# half the RTT, a rate limit with a drop-tail queue, optional random loss). For each link:
# ping's RTT beside the configured one, then per run, side by side: iperf3 TCP (one stream,
# cubic, default buffers, 1 GiB), scp -c aes128-gcm@openssh.com of 1 GiB to an sshd in the
# receiver's namespace, Magic Wormhole of 1 GiB with its own mailbox server and transit
# relay (in the sender's namespace; the rendezvous is in the time), rsync over that ssh of
# 1000 files of 64 KiB, and kivo_bench_transfer --netns of the same 1 GiB and 1000 files.
# Files are on tmpfs at both ends. Prints MB/s (1e6 bytes/s, medians over the runs), CPU
# seconds per GiB of each end (the sshd with its children for scp and rsync), Kivo's
# ratios to the best reference, the emulator's own drops, lateness and CPU, and the load.
#
#   bench/links.sh [--quick] [--runs N] [--links 1,2,3,4] [--queue-ms Q] [build folder]
#
# Links: 1 = 1 Gbit/s RTT 0.5 ms, 2 = 1 Gbit/s 20 ms, 3 = 1 Gbit/s 50 ms,
# 4 = 500 Mbit/s 100 ms, 5 = 1 Gbit/s 50 ms with 1 % random loss each way (32 MiB instead
# of 1 GiB and 100 small files instead of 1000: one TCP stream moves well under 1 MB/s
# there). Default: links 1-4, 3 runs;
# --quick is one run. The queue holds one RTT at the rate (at least 1 ms) unless
# --queue-ms says otherwise. Run as root after a build (kivo_link_emu and
# kivo_bench_transfer); the namespaces' TCP default is set to cubic, which is added to
# net.ipv4.tcp_allowed_congestion_control for the run and taken out again on exit. The
# emulator runs under SCHED_FIFO so that other work on the machine delays packets less.
set -euo pipefail
# shellcheck source=bench/private_sshd.sh
. "$(dirname "$0")/private_sshd.sh"

runs=3
links=1,2,3,4
queue_ms=""
build=build/release
while (($#)); do
  case $1 in
    --quick) runs=1 ;;
    --runs) runs=$2; shift ;;
    --links) links=$2; shift ;;
    --queue-ms) queue_ms=$2; shift ;;
    *) build=$1 ;;
  esac
  shift
done
emu="$build/bench/kivo_link_emu"
bench="$build/bench/kivo_bench_transfer"
for b in "$emu" "$bench"; do
  [[ -x "$b" ]] || { echo "no $b: build it first" >&2; exit 1; }
done

extra=()
command -v ping >/dev/null || extra+=(iputils-ping)
command -v jq >/dev/null || extra+=(jq)
reference_tools_install "${extra[@]}"

work=$(mktemp -d /dev/shm/kivo-links-XXXXXX)
nsa=kivo-snd-$$
nsb=kivo-rcv-$$
ipa=10.201.0.1
ipb=10.201.0.2
allowed_before=$(cat /proc/sys/net/ipv4/tcp_allowed_congestion_control)
pids=()
emu_pid=""
cleanup() {
  for p in "${pids[@]}" $emu_pid; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}" $emu_pid; do wait "$p" 2>/dev/null || true; done
  ip netns del "$nsa" 2>/dev/null || true
  ip netns del "$nsb" 2>/dev/null || true
  sysctl -qw net.ipv4.tcp_allowed_congestion_control="$allowed_before" || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# (What runs in the background is started by `ip netns exec` itself, which becomes the
# program, so that its pid is the program's.)
in_a() { ip netns exec "$nsa" "$@"; }
in_b() { ip netns exec "$nsb" "$@"; }
now() { date +%s.%N; }

wait_listen() {  # namespace port [log of the program]
  for _ in $(seq 600); do
    ip netns exec "$1" ss -Hltn "sport = :$2" | grep -q . && return 0
    sleep 0.05
  done
  echo "nothing listens on port $2 in $1" >&2
  [[ -z ${3:-} ]] || cat "$3" >&2
  exit 1
}

# The namespaces, their TCP default cubic.
[[ " $allowed_before " == *" cubic "* ]] || sysctl -qw net.ipv4.tcp_allowed_congestion_control="$allowed_before cubic"
for n in "$nsa" "$nsb"; do
  ip netns add "$n"
  ip -n "$n" link set lo up
  ip netns exec "$n" sysctl -qw net.ipv4.tcp_congestion_control=cubic
done

# The data: one large file and a folder of small ones, and less of both for the lossy link.
src="$work/src"
mkdir -p "$src/small" "$src/lossy/small" "$work/dst"
head -c $((1 << 30)) /dev/urandom >"$src/large.bin"
head -c $((32 << 20)) "$src/large.bin" >"$src/lossy/large.bin"
for i in $(seq -w 0 999); do head -c 65536 /dev/urandom >"$src/small/f$i.bin"; done
cp "$src"/small/f0[0-9][0-9].bin "$src/lossy/small/"

# The sshd in the receiver's namespace: a throw-away host key, a key-only root login.
ssh_port=42022
private_sshd_setup "$work" "$ssh_port" "$ipb"
ssh_opts+=(-c aes128-gcm@openssh.com)
user=$(id -un)
timefmt='%U %S'

# Results: result[link|tool] = "mbps send_cpu recv_cpu" per run, lines appended.
declare -A result
# add link tool bytes seconds client.time server.time (CPU files optional: "-" for none)
add() {
  local c=(0 0) s=(0 0)
  [[ $5 == - ]] || read -ra c < <(tail -1 "$5")
  [[ $6 == - ]] || read -ra s < <(tail -1 "$6")
  result["$1|$2"]+=$(awk -v b="$3" -v t="$4" -v cu="${c[0]}" -v cs="${c[1]}" -v su="${s[0]}" -v ss="${s[1]}" \
    'BEGIN { g = b / 2^30; printf "%.1f %.2f %.2f\n", b / t / 1e6, (cu + cs) / g, (su + ss) / g }')$'\n'
}

check_same() {  # copied_path original_path
  cmp -s "$1" "$2" || { echo "copy differs: $1" >&2; exit 1; }
}

start_sshd() {
  rm -rf "$work/dst" && mkdir -p "$work/dst"
  ip netns exec "$nsb" /usr/bin/time -f "$timefmt" -o "$work/server.time" /usr/sbin/sshd -D -e \
    -f "$work/sshd_config" 2>"$work/sshd.log" &
  sshd_pid=$!
  pids+=("$sshd_pid")
  wait_listen "$nsb" "$ssh_port" "$work/sshd.log"
}
stop_sshd() {
  sleep 0.3
  kill "$(cat "$work/sshd.pid")"
  wait "$sshd_pid" || true
}

run_iperf() {  # link bytes
  ip netns exec "$nsb" iperf3 -s -1 -B "$ipb" -p 5201 >/dev/null 2>&1 &
  local srv=$!
  pids+=("$srv")
  wait_listen "$nsb" 5201
  in_a iperf3 -c "$ipb" -p 5201 -C cubic -n "$2" -J >"$work/iperf.json"
  wait "$srv" || true
  local bps
  bps=$(jq -r '.end.sum_received.bits_per_second' "$work/iperf.json")
  add "$1" iperf3 "$2" "$(awk -v b="$2" -v bps="$bps" 'BEGIN { printf "%.6f", b * 8 / bps }')" - -
}

run_scp() {  # link file
  local bytes t0 t1
  bytes=$(stat -c %s "$2")
  start_sshd
  t0=$(now)
  in_a /usr/bin/time -f "$timefmt" -o "$work/client.time" \
    scp -q "${ssh_opts[@]}" -P "$ssh_port" "$2" "$user@$ipb:$work/dst/"
  t1=$(now)
  stop_sshd
  check_same "$work/dst/$(basename "$2")" "$2"
  add "$1" scp "$bytes" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$work/client.time" "$work/server.time"
}

run_rsync() {  # link folder
  local t0 t1 bytes last
  bytes=$(find "$2" -type f -printf "%s\n" | awk "{ s += \$1 } END { print s }")
  last=$(ls "$2" | tail -1)
  start_sshd
  t0=$(now)
  in_a /usr/bin/time -f "$timefmt" -o "$work/client.time" \
    rsync -a --whole-file -e "ssh ${ssh_opts[*]} -p $ssh_port" "$2" "$user@$ipb:$work/dst/"
  t1=$(now)
  stop_sshd
  check_same "$work/dst/small/$last" "$2/$last"
  add "$1" rsync "$bytes" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$work/client.time" \
    "$work/server.time"
}

# Magic Wormhole's mailbox server and transit relay, in the sender's namespace, started
# once the link's addresses are there and stopped with the link.
twist_pids=()
twist3_up() {
  ip netns exec "$nsa" twist3 wormhole-mailbox --port="tcp:4000:interface=$ipa" \
    --channel-db="$work/mailbox.sqlite" >"$work/mailbox.log" 2>&1 &
  twist_pids=($!)
  ip netns exec "$nsa" twist3 transitrelay --port="tcp:4001:interface=$ipa" >"$work/transit.log" 2>&1 &
  twist_pids+=($!)
  pids+=("${twist_pids[@]}")
  wait_listen "$nsa" 4000
  wait_listen "$nsa" 4001
}
twist3_down() {
  kill "${twist_pids[@]}" 2>/dev/null || true
  wait "${twist_pids[@]}" 2>/dev/null || true
}
wormhole=(wormhole --relay-url "ws://$ipa:4000/v1" --transit-helper "tcp:$ipa:4001")
code_n=0

run_wormhole() {  # link file
  local bytes t0 t1 snd code
  bytes=$(stat -c %s "$2")
  code_n=$((code_n + 1))
  code="$code_n-kivo-links"
  rm -rf "$work/dst" && mkdir -p "$work/dst"
  t0=$(now)
  ip netns exec "$nsa" env TMPDIR="$work" /usr/bin/time -f "$timefmt" -o "$work/client.time" \
    "${wormhole[@]}" send --hide-progress --code "$code" "$2" >"$work/send.log" 2>&1 &
  snd=$!
  pids+=("$snd")
  (cd "$work/dst" && in_b env TMPDIR="$work" /usr/bin/time -f "$timefmt" -o "$work/server.time" \
    "${wormhole[@]}" receive --accept-file --hide-progress "$code") >"$work/receive.log" 2>&1 ||
    { cat "$work/send.log" "$work/receive.log" >&2; exit 1; }
  t1=$(now)
  wait "$snd" || { cat "$work/send.log" >&2; exit 1; }
  check_same "$work/dst/$(basename "$2")" "$2"
  add "$1" wormhole "$bytes" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$work/client.time" \
    "$work/server.time"
}

run_kivo() {  # link file folder
  "$bench" --large "$2" --small "$3" --dir "$work" --netns "$nsa=$ipa,$nsb=$ipb" --only large,small \
    >"$work/kivo.out"
  local bytes small_bytes
  bytes=$(stat -c %s "$2")
  small_bytes=$(find "$3" -type f -printf "%s\n" | awk "{ s += \$1 } END { print s }")
  # Rows: "1 file of N MiB  R MB/s ... cpu sender S s, receiver R s" and "1000 files of 64 KiB ...".
  local row
  for row in "^1 file of |kivo|$bytes" "^[0-9]+ files of |kivo_small|$small_bytes"; do
    IFS='|' read -r prefix tool b <<<"$row"
    result["$1|$tool"]+=$(awk -v prefix="$prefix" -v b="$b" '$0 ~ prefix {
      for (i = 1; i <= NF; i++) {
        if ($(i + 1) == "MB/s" && mb == "") mb = $i
        if ($i == "sender") snd = $(i + 1)
        if ($i == "receiver") rcv = $(i + 1)
      }
      g = b / 2^30; printf "%.1f %.2f %.2f\n", mb, snd / g, rcv / g; exit }' "$work/kivo.out")$'\n'
  done
}

median() {  # column (1-based) of the lines on stdin
  awk -v c="$1" 'NF { v[n++] = $c } END { if (!n) { print "-"; exit }
    for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    print (n % 2) ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2 }'
}
med() { printf '%s' "${result[$1|$2]:-}" | median "$3"; }

declare -A link_name link_note
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs; $runs run(s) per link"
IFS=, read -ra chosen <<<"$links"
for l in "${chosen[@]}"; do
  case $l in
    1) rate=1000 rtt=0.5 loss=0 data="$src" ;;
    2) rate=1000 rtt=20 loss=0 data="$src" ;;
    3) rate=1000 rtt=50 loss=0 data="$src" ;;
    4) rate=500 rtt=100 loss=0 data="$src" ;;
    5) rate=1000 rtt=50 loss=1 data="$src/lossy" ;;
    *) echo "no link $l" >&2; exit 2 ;;
  esac
  q=${queue_ms:-$(awk -v r="$rtt" 'BEGIN { print (r < 1) ? 1 : r }')}
  link_name[$l]="$((rate)) Mbit/s, RTT $rtt ms$([[ $loss == 0 ]] || echo ", loss $loss %")"
  "$emu" --ns-a "$nsa" --ns-b "$nsb" --rate-mbit "$rate" --rtt-ms "$rtt" --queue-ms "$q" --loss "$loss" \
    --fifo 10 >"$work/emu.out" 2>"$work/emu.err" &
  emu_pid=$!
  for _ in $(seq 100); do grep -q ready "$work/emu.out" && break; sleep 0.05; done
  grep -q ready "$work/emu.out" || { cat "$work/emu.err" >&2; exit 1; }
  ip -n "$nsa" addr add "$ipa" peer "$ipb" dev kl0
  ip -n "$nsb" addr add "$ipb" peer "$ipa" dev kl0
  for n in "$nsa" "$nsb"; do ip -n "$n" link set kl0 mtu 1500 txqueuelen 1000 up; done
  twist3_up
  t_link=$(now)
  ping_avg=$(in_a ping -c 20 -i 0.05 -q "$ipb" | awk -F/ '/^rtt/ { print $5 }')
  echo
  echo "link $l: ${link_name[$l]}, queue $q ms; ping avg $ping_avg ms; load $(cut -d' ' -f1-3 /proc/loadavg)"
  big="$data/large.bin"
  for r in $(seq "$runs"); do
    run_iperf "$l" "$(stat -c %s "$big")"
    run_scp "$l" "$big"
    run_wormhole "$l" "$big"
    run_rsync "$l" "$data/small"
    run_kivo "$l" "$big" "$data/small"
    printf '  run %d: iperf3 %s, scp %s, Wormhole %s, rsync %s, Kivo %s and %s MB/s (load %s)\n' "$r" \
      "$(printf '%s' "${result[$l|iperf3]}" | tail -1 | cut -d' ' -f1)" \
      "$(printf '%s' "${result[$l|scp]}" | tail -1 | cut -d' ' -f1)" \
      "$(printf '%s' "${result[$l|wormhole]}" | tail -1 | cut -d' ' -f1)" \
      "$(printf '%s' "${result[$l|rsync]}" | tail -1 | cut -d' ' -f1)" \
      "$(printf '%s' "${result[$l|kivo]}" | tail -1 | cut -d' ' -f1)" \
      "$(printf '%s' "${result[$l|kivo_small]}" | tail -1 | cut -d' ' -f1)" "$(cut -d' ' -f1 /proc/loadavg)"
  done
  twist3_down
  kill -TERM "$emu_pid"
  wait "$emu_pid" || true
  emu_pid=""
  link_note[$l]="emulator over $(awk -v a="$t_link" -v b="$(now)" 'BEGIN { printf "%.0f", b - a }') s: $(cat "$work/emu.err" | tr '\n' ';')"
  echo "  ${link_note[$l]}"
  ip -n "$nsa" addr flush dev kl0 2>/dev/null || true
  ip -n "$nsb" addr flush dev kl0 2>/dev/null || true
done

echo
echo "MB/s, median of $runs run(s); cpu s/GiB sender/receiver (scp and rsync: ssh client / sshd)"
printf '%-34s' ""
for l in "${chosen[@]}"; do printf ' | %-26s' "${link_name[$l]}"; done
echo
for tool in iperf3 scp wormhole kivo rsync kivo_small; do
  case $tool in
    iperf3) label="iperf3 TCP, 1 stream" ;;
    scp) label="scp aes128-gcm, 1 GiB" ;;
    wormhole) label="Wormhole +rendezvous, 1 GiB" ;;
    kivo) label="Kivo, 1 GiB" ;;
    rsync) label="rsync over ssh, 1000 x 64 KiB" ;;
    kivo_small) label="Kivo, 1000 x 64 KiB" ;;
  esac
  printf '%-34s' "$label"
  for l in "${chosen[@]}"; do
    if [[ $tool == iperf3 ]]; then
      printf ' | %8s %17s' "$(med "$l" "$tool" 1)" ""
    else
      printf ' | %8s %8s/%-8s' "$(med "$l" "$tool" 1)" "$(med "$l" "$tool" 2)" "$(med "$l" "$tool" 3)"
    fi
  done
  echo
done
printf '%-34s' "Kivo 1 GiB / best of scp, Wormhole"
for l in "${chosen[@]}"; do
  printf ' | %8s %17s' "$(awk -v k="$(med "$l" kivo 1)" -v s="$(med "$l" scp 1)" -v w="$(med "$l" wormhole 1)" \
    'BEGIN { b = (s > w) ? s : w; printf "%.2fx", k / b }')" ""
done
echo
printf '%-34s' "Kivo 1 GiB / iperf3"
for l in "${chosen[@]}"; do
  printf ' | %8s %17s' "$(awk -v k="$(med "$l" kivo 1)" -v i="$(med "$l" iperf3 1)" 'BEGIN { printf "%.2fx", k / i }')" ""
done
echo
printf '%-34s' "Kivo 1000 x 64 KiB / rsync"
for l in "${chosen[@]}"; do
  printf ' | %8s %17s' "$(awk -v k="$(med "$l" kivo_small 1)" -v r="$(med "$l" rsync 1)" 'BEGIN { printf "%.2fx", k / r }')" ""
done
echo
[[ " ${chosen[*]} " == *" 5 "* ]] && echo "(the lossy link moves 32 MiB in the rows that say 1 GiB, 100 files in those that say 1000)"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
