#!/usr/bin/env bash
# Builds the program and shows it working against a simulated device:
# with a display, the GUI with a korvex-sim port listed; without one,
# korvex-flash connects to korvex-sim and prints the communication log.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Only what running needs: the run list of packages, and the three programs.
KORVEX_SETUP=run KORVEX_TARGETS="korvex_gui korvex-flash korvex-sim" "$here/scripts/setup.sh" build
bin="$here/build/bin"

export KORVEX_COM_DIR="$(mktemp -d)"
"$bin/korvex-sim" --quiet --dir "$KORVEX_COM_DIR" --port 1 --version "2.4" >"$KORVEX_COM_DIR/sim.out" &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -rf "$KORVEX_COM_DIR"' EXIT
for _ in $(seq 50); do [ -e "$KORVEX_COM_DIR/com1" ] && break; sleep 0.1; done
cat "$KORVEX_COM_DIR/sim.out"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Starting korvex GUI; the simulated device is COM1."
  "$bin/korvex_gui"
else
  echo "No display: korvex-flash programs a 1 KiB demo image into the simulated device on COM1."
  head -c 1024 /dev/urandom >"$KORVEX_COM_DIR/demo.bin"
  objcopy -I binary -O ihex "$KORVEX_COM_DIR/demo.bin" "$KORVEX_COM_DIR/demo.hex"
  "$bin/korvex-flash" --port COM1 --baud 115200 --settings /dev/null \
    --flash "$KORVEX_COM_DIR/demo.hex" --start
fi
