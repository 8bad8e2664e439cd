#!/usr/bin/env bash
# Builds if needed, starts what the tests need (a virtual display and a D-Bus session),
# runs every test (native through CTest, page unit tests, browser tests) and stops what it started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TOVREN_CMAKE_ARGS:-}
fi
cmake --build build

# Each test gets its own private folders through XDG variables set by the test itself;
# these defaults keep stray runs away from the user's real folders.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tovren-tests.XXXXXX")
export XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# A virtual display for the real-window tests.
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null 2>&1; then
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    pids+=($!)
    export DISPLAY=":$n"
    for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    break
  done
fi

# A private session bus for the tray and notification tests.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-daemon >/dev/null 2>&1; then
  addr_file="$scratch/dbus.addr"
  dbus-daemon --session --nofork --print-address=3 3>"$addr_file" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 1 50); do [ -s "$addr_file" ] && break; sleep 0.1; done
  if [ -s "$addr_file" ]; then export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$addr_file"); fi
fi

status=0
# The native tests run with HOME pointing at an empty folder and every XDG_* variable unset: each
# test keeps its folders in its own scratch folder, so nothing may appear there.
clean_home="$scratch/home"
mkdir -p "$clean_home"
unset_xdg=()
for v in $(compgen -e); do
  case $v in XDG_*) unset_xdg+=(-u "$v") ;; esac
done
env "${unset_xdg[@]}" HOME="$clean_home" ctest --test-dir build --output-on-failure --timeout 120 -j "$(nproc)" || status=1
if [ -n "$(find "$clean_home" -mindepth 1 -print -quit)" ]; then
  echo "native tests wrote into the empty home folder:" >&2
  find "$clean_home" -mindepth 1 >&2
  status=1
fi

# Page tests; each file sets its own per-test time limits, the whole run is bounded here.
shopt -s nullglob
unit=(tests/web/unit/*.test.mjs)
if [ "${#unit[@]}" -gt 0 ]; then
  timeout 600 node --test "${unit[@]}" || status=1
fi
e2e=(tests/web/e2e/*.test.mjs)
for f in "${e2e[@]}"; do
  TOVREN_BUILD_DIR="$root/build" timeout 600 node --test "$f" || status=1
done

exit $status
