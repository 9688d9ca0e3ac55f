#!/usr/bin/env bash
# Installs what is missing, builds Kivo and runs its main job: the local stand-in server on
# 127.0.0.1 and two desktop apps, "ann" and "bob", each with its own data, save folder, key
# vault, preferences and single instance, in windows of their own. Without a display it
# says so and runs the headless form: both apps under Xvfb driven through a scripted
# session (set-up, an invite, a delivered send, a held one), a screenshot of each step
# written to the folder it names.
#
#   ./scripts/demo.sh              # windows when there is a display, else headless
#   ./scripts/demo.sh --headless   # the scripted session in any case
#
# KIVO_DEMO_DIR chooses the folder everything goes under (default build/demo); it is
# emptied at each start.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
headless=0
[ "${1:-}" = --headless ] && headless=1

./scripts/install-deps.sh
./scripts/build.sh release

bin=$root/build/release
server_bin=$bin/testing/local_server/kivo_local_server
app_bin=$bin/app/linux/kivo-local
session_bin=$bin/testing/app_driver/kivo_two_apps_session
demo=${KIVO_DEMO_DIR:-$root/build/demo}
rm -rf "$demo"
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)

if [ "$headless" = 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "kivo: there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set): running the headless form"
  headless=1
fi

if [ "$headless" = 1 ]; then
  echo "kivo: both apps under Xvfb, driven through the scripted session; screenshots in $demo/session"
  if "$session_bin" --out "$demo/session" --xvfb; then
    echo "kivo: the session passed; its screenshots and logs are in $demo/session"
    exit 0
  fi
  echo "kivo: the session failed; what it saw is in $demo/session" >&2
  exit 1
fi

pids=()
stop_all() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "kivo: stopped the apps and the local server"
}
trap stop_all INT TERM EXIT

"$server_bin" --dir "$demo/server" >"$demo/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  [ -e "$demo/server/ready" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$demo/server.log" >&2; echo "kivo: the local server did not start" >&2; exit 1; }
  sleep 0.1
done
[ -e "$demo/server/ready" ] || { echo "kivo: the local server did not get ready" >&2; exit 1; }

# One instance: its own home and XDG folders (data, config, runtime, Downloads), the
# platform keys in their file vault (a desktop keyring would be shared by both), and the
# local server's CA as the system's roots.
start_app() {
  local name=$1 home="$demo/$1"
  mkdir -p "$home/config" "$home/data/app.kivo/platform-keys" "$home/runtime" "$home/Downloads"
  chmod 700 "$home/runtime" "$home/data/app.kivo/platform-keys"
  printf 'XDG_DOWNLOAD_DIR="%s"\n' "$home/Downloads" >"$home/config/user-dirs.dirs"
  printf file >"$home/data/app.kivo/platform-keys/vault-in-use"
  HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home/runtime \
    SSL_CERT_FILE=$demo/server/ca.pem "$app_bin" >"$demo/$name.log" 2>&1 &
  pids+=($!)
}
start_app ann
start_app bob

cat <<EOF
kivo: the local server and two apps run.
  server:  $(cat "$demo/server/server-url"), relay $(cat "$demo/server/relay-url"); its log: $demo/server.log
  ann:     data $demo/ann/data, received files in $demo/ann/Downloads/Kivo, log $demo/ann.log
  bob:     data $demo/bob/data, received files in $demo/bob/Downloads/Kivo, log $demo/bob.log
Set each up with a name of its own (the owner prompt asks for your login password), copy the
invite link from one's Add person screen into the other's, then send files from a chat.
Press Ctrl+C here to stop everything.
EOF
wait "${pids[0]}"
