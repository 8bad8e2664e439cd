#!/usr/bin/env bash
# Installs every Debian and npm package the build and the tests need, then builds.
# Idempotent and non-interactive; run as root (or through sudo).
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

DEB_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  nlohmann-json3-dev libssl-dev libbrotli-dev brotli libasio-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libdbusmenu-glib-dev
  libhidapi-dev libserialport-dev libudev-dev libddcutil-dev libxrandr-dev libsystemd-dev
  libpulse-dev libsdl2-dev libxcb1-dev libcurl4-openssl-dev libidn2-dev
  xvfb xauth matchbox-window-manager dbus dbus-x11 dunst pulseaudio socat chromium python3-dbusmock
  fonts-noto-cjk
)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Pinned page tooling and page packages (package-lock.json).
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi

# The receiver's udev rule, so a normal user's console can open the receiver. Only with root
# rights; udev picks it up at once where udevd runs, else at the next start or plug.
if [ "$(id -u)" -eq 0 ]; then
  install -D -m 0644 src/permission_helper/70-tovren-receiver.rules /etc/udev/rules.d/70-tovren-receiver.rules
  if command -v udevadm >/dev/null 2>&1 && udevadm control --reload-rules >/dev/null 2>&1; then
    udevadm trigger --action=change --subsystem-match=hidraw >/dev/null 2>&1 || true
  fi
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TOVREN_CMAKE_ARGS:-}
cmake --build build
