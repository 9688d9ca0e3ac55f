# shellcheck shell=bash
# Sourced by the benchmarks that copy with scp and rsync: a private sshd's throw-away host
# key, a key-only root login and its configuration under a work folder, and the install of
# the reference tools.
#
#   reference_tools_install [PACKAGE ...]
#
# installs what is missing of sshd, rsync, iperf3, GNU time and Magic Wormhole with its own
# mailbox and transit relay, and of the packages given.
#
#   private_sshd_setup WORK PORT LISTEN_ADDRESS
#
# writes WORK/host_key, WORK/user_key, WORK/authorized_keys and WORK/sshd_config, and sets
# ssh_opts to the client options that log in with the user key (append a cipher to taste).
reference_tools_install() {
  local need=("$@") p
  [[ -x /usr/sbin/sshd ]] || need+=(openssh-server)
  command -v rsync >/dev/null || need+=(rsync)
  command -v iperf3 >/dev/null || need+=(iperf3)
  [[ -x /usr/bin/time ]] || need+=(time)
  for p in magic-wormhole python3-magic-wormhole-mailbox-server magic-wormhole-transit-relay; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
  done
  if ((${#need[@]})); then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null
  fi
}

private_sshd_setup() {
  local work=$1 port=$2 listen=$3
  mkdir -p /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
  cp "$work/user_key.pub" "$work/authorized_keys"
  cat >"$work/sshd_config" <<CONFIG
Port $port
ListenAddress $listen
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
Subsystem sftp /usr/lib/openssh/sftp-server
CONFIG
  # shellcheck disable=SC2034  # read by the script that sources this one
  ssh_opts=(-F /dev/null -i "$work/user_key" -o BatchMode=yes -o StrictHostKeyChecking=no
            -o UserKnownHostsFile="$work/known_hosts" -o LogLevel=ERROR)
}
