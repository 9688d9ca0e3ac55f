#!/usr/bin/env bash
# Installs the Debian 12 packages Kivo builds, tests and benchmarks with.
# As root it installs whatever is missing; otherwise it lists what is missing and fails.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-19 libclang-rt-19-dev
  libboost1.81-dev libssl-dev openssl ca-certificates libsodium-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  librust-blake3-dev b3sum libzstd-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libicu-dev iperf3 iproute2
  lld-19 chromium
  nftables ethtool
  # The Qt UI: Qt 6.4 Quick with QCoro, and the QML modules its screens and tests load
  # (ui_qml_imports_check names any module they reach that is not installed). Files are
  # picked in the shell's widget dialogs, so the QML dialogs are not needed.
  qt6-base-dev qt6-declarative-dev qcoro-qt6-dev
  qml6-module-qtquick qml6-module-qtqml qml6-module-qtquick-templates
  qml6-module-qtquick-controls qml6-module-qtquick-layouts qml6-module-qtquick-window
  qml6-module-qtqml-workerscript qml6-module-qtquick-shapes
  qml6-module-qttest
  # The UI's bundled fonts (built into it as a resource), its QR codes, and the QR reader
  # its tests scan the drawn codes with.
  fonts-inter fonts-jetbrains-mono libqrencode-dev zbar-tools
  # The scan screen: the camera through Qt Multimedia, and ZXing, which reads its codes.
  qt6-multimedia-dev libzxing-dev
  # The Linux shell's tests: an X server of their own, stand-ins for the desktop's D-Bus
  # services, and PAM with pam_wrapper's test module (the owner prompt links libpam).
  xvfb python3-dbusmock libpam0g-dev libpam-wrapper
  # The installed program's tests: the desktop file's and AppStream's validators, the
  # Debian package's tools and lintian, and xprop/xwininfo to look at the window.
  desktop-file-utils appstream dpkg-dev lintian x11-utils
  # The platform-keys vault: libsecret, and the keyring its tests and benchmark run on a
  # private session bus.
  libsecret-1-dev gnome-keyring dbus-daemon
  # The benchmarks' reference tools: Magic Wormhole with its own mailbox server and transit
  # relay.
  magic-wormhole python3-magic-wormhole-mailbox-server magic-wormhole-transit-relay
)

# Node (for the guest page's tests): Debian's nodejs and npm, unless a node of at least 18
# is already on the PATH (a NodeSource node conflicts with Debian's npm).
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 18 ]; then
  packages+=(nodejs npm)
fi
here=$(cd "$(dirname "$0")/.." && pwd)

# The browser test's driver: playwright-core as pinned in its lockfile, without install
# scripts (it drives Debian's chromium; no browser is downloaded).
install_playwright() {
  if [ ! -d "$here/testing/guest_browser/node_modules/playwright-core" ]; then
    (cd "$here/testing/guest_browser" && npm ci --ignore-scripts --no-audit --no-fund)
  fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  install_playwright
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "kivo: these Debian packages are missing: ${missing[*]}" >&2
  echo "kivo: run this script as root (or: sudo apt-get install ${missing[*]})" >&2
  exit 1
fi

echo "kivo: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y --no-install-recommends "${missing[@]}"; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
install_playwright
