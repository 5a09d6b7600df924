#!/usr/bin/env bash
# korvex-flash and korvex_gui for Windows: cross-built with MinGW-w64 and run
# under Wine, korvex-flash against korvex-sim. Every case runs the Linux program too, against a fresh
# device: the exit status, the log on stdout (line ends aside) and the
# device's memory must be the same, and the memory must equal the image.
# At the end korvex_gui.exe is operated as a person would, in
# scripts/test-windows-gui.sh.
#
#   scripts/test-windows.sh [LINUX-BUILD [WINDOWS-BUILD]]   (default: build build-windows)
#
# Exit status 1 when anything fails, also when Wine or the cross-compiler is
# missing: this is never skipped.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
native="$here/${1:-build}"
cross="$here/${2:-build-windows}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$here")}"

failures=0
note() { echo "test-windows: $*"; }
bad() { echo "test-windows: FAILED: $*" >&2; failures=$((failures + 1)); }
die() { echo "test-windows: $*" >&2; exit 1; }

for tool in wine wineboot wineserver x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump \
            srec_cat objcopy cmp python3 Xvfb; do
  command -v "$tool" >/dev/null ||
    die "$tool not found (Debian packages wine, wine64, g++-mingw-w64-x86-64-posix, srecord, binutils, xvfb)"
done

# ---- builds ---------------------------------------------------------------------------
cmake -S "$here" -B "$native" >/dev/null && cmake --build "$native" -j"$(nproc)" \
  --target korvex-flash korvex-sim >/dev/null || die "the Linux build failed"
cmake -S "$here" -B "$cross" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_TESTS=ON -DKORVEX_WERROR=ON \
  >/dev/null && cmake --build "$cross" -j"$(nproc)" || die "the Windows build failed"
linux_flash="$native/bin/korvex-flash"
sim="$native/bin/korvex-sim"
exe="$cross/bin/korvex-flash.exe"
ctrl_c="$cross/bin/ctrl-c.exe"
windows_test="$cross/bin/windows_test.exe"
gui="$cross/bin/korvex_gui.exe"
[ -f "$cross/bin/korvex_gui.uir" ] || bad "korvex_gui.uir is not beside korvex_gui.exe"
windows_ui_test="$cross/bin/windows_ui_test.exe"

# Only system DLLs: the C++ run-time and the threads are linked in; the
# window program adds those of windows, controls and the standard dialogs.
imports() { x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' '; }
dlls="$(imports "$exe")"
for dll in $dlls; do
  case "$dll" in
    kernel32.dll | advapi32.dll | msvcrt.dll | winmm.dll | user32.dll) ;;
    *) bad "korvex-flash.exe needs $dll" ;;
  esac
done
note "korvex-flash.exe imports: $dlls"
gui_dlls="$(imports "$gui")"
for dll in $gui_dlls; do
  case "$dll" in
    kernel32.dll | advapi32.dll | msvcrt.dll | winmm.dll | user32.dll | gdi32.dll | comctl32.dll | \
    comdlg32.dll | shell32.dll | ole32.dll | oleaut32.dll | uxtheme.dll | shlwapi.dll) ;;
    *) bad "korvex_gui.exe needs $dll" ;;
  esac
done
subsystem="$(x86_64-w64-mingw32-objdump -p "$gui" | sed -n 's/^Subsystem\s*//p')"
case "$subsystem" in *"Windows GUI"*) ;; *) bad "korvex_gui.exe is not a window program: $subsystem" ;; esac
note "korvex_gui.exe imports: $gui_dlls"

# ---- Wine -------------------------------------------------------------------------------
# An X display of our own for the whole run: Wine's desktop is made once per
# wineserver, by the first program, and keeps the display it found then.
mkdir -p "$cross/xvfb"; rm -f "$cross/xvfb/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$cross/xvfb/display" \
  >"$cross/xvfb/log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 500); do [ -s "$cross/xvfb/display" ] && break; sleep 0.01; done
[ -s "$cross/xvfb/display" ] || die "Xvfb did not start: $(cat "$cross/xvfb/log")"
export DISPLAY=":$(head -n 1 "$cross/xvfb/display")"
export WINEPREFIX="$cross/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  note "making the Wine prefix"
  wineboot -i >/dev/null 2>&1 || die "wineboot -i failed"
fi
# One wineserver for the whole run: the serial-port registry key is volatile.
# The one that wineboot (or an earlier run) left must be gone first, or
# -p finds it and fails.
wineserver -k >/dev/null 2>&1
wineserver -w >/dev/null 2>&1
wineserver -p >/dev/null 2>&1 || die "wineserver -p failed"

work="$(mktemp -d "${TMPDIR:-/tmp}/korvex-windows.XXXXXX")"
sim_pid=
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
    sim_pid=
  fi
}
cleanup() {
  stop_sim
  wineserver -k >/dev/null 2>&1
  kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
cd "$work" || die "no work directory"
mkdir com
port=5  # COM5, as Linux (KORVEX_COM_DIR) and Wine (dosdevices, registry) see it

# A fresh device for a run of the program `side` (linux or windows): its
# memory goes to $side.flash and $side.eeprom when it ends, its transcript to
# $side.transcript.
start_sim() {
  local side="$1"; shift
  rm -f "com/com$port" "$side.flash" "$side.eeprom" "$side.transcript"
  "$sim" --dir com --port "$port" --quiet --transcript "$side.transcript" \
    --flash-out "$side.flash" --eeprom-out "$side.eeprom" "$@" >"$side.sim" 2>&1 &
  sim_pid=$!
  local tries=0
  while [ ! -L "com/com$port" ] && [ ! -e "com/com$port" ]; do
    tries=$((tries + 1))
    [ "$tries" -gt 500 ] && { bad "korvex-sim did not start: $(cat "$side.sim")"; return 1; }
    sleep 0.01
  done
  ln -sfn "$(readlink -f "com/com$port")" "$WINEPREFIX/dosdevices/com$port"
}

# run SIDE ARGS...: one run of the program, stdout to $side.out, stderr to
# $side.err; the status in $status.
run() {
  local side="$1"; shift
  if [ "$side" = linux ]; then
    KORVEX_COM_DIR="$work/com" timeout 120 "$linux_flash" "$@" >linux.out 2>linux.err
  else
    timeout 120 wine "$exe" "$@" >windows.out 2>windows.err
  fi
  status=$?
}

# Log lines that differ between runs by nature: the time an upload took.
# The upload's time and rate are the machine's, not the program's.
normalised() { tr -d '\r' <"$1" | sed -E 's/ in [0-9]+\.[0-9]+ s( \([0-9.]+ [KMG]?i?B\/s\))?\.$/ in N s./'; }

# check NAME EXPECTED-STATUS [FLASH-IMAGE EEPROM-IMAGE] -- ARGS...
check() {
  local name="$1" expected="$2"; shift 2
  local flash_image= eeprom_image=
  if [ "$1" != -- ]; then flash_image="$1"; eeprom_image="$2"; shift 2; fi
  shift
  local linux_status windows_status
  start_sim linux $sim_args || return
  run linux "$@"; linux_status=$status
  stop_sim
  start_sim windows $sim_args || return
  run windows "$@"; windows_status=$status
  stop_sim
  local ok=1
  [ "$linux_status" = "$expected" ] || { ok=0; bad "$name: the Linux program exited $linux_status, not $expected"; }
  [ "$windows_status" = "$expected" ] ||
    { ok=0; bad "$name: korvex-flash.exe exited $windows_status, not $expected: $(tr -d '\r' <windows.err)"; }
  if ! diff <(normalised linux.out) <(normalised windows.out) >diff.txt; then
    ok=0; bad "$name: the logs differ (< Linux, > Windows):"; cat diff.txt >&2
  fi
  if [ -n "$flash_image" ]; then
    for memory in flash eeprom; do
      local image="$flash_image"; [ "$memory" = eeprom ] && image="$eeprom_image"
      cmp -s "linux.$memory" "$image" || { ok=0; bad "$name: the Linux run left the $memory unlike the image"; }
      cmp -s "windows.$memory" "$image" || { ok=0; bad "$name: the Windows run left the $memory unlike the image"; }
    done
  fi
  [ "$ok" = 1 ] && note "ok  $name (exit $expected)"
  return 0
}

# ---- the port, through the registry ---------------------------------------------------------
sim_args=
start_sim windows || die "korvex-sim does not start"
wine reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v "\\Device\\KorvexSim$port" /t REG_SZ \
  /d "COM$port" /f >/dev/null 2>&1 || die "wine reg add failed"
listed="$(wine "$exe" --list 2>&1 | tr -d '\r')"
if echo "$listed" | grep -q "^COM$port .*KorvexSim$port"; then
  note "ok  --list finds COM$port through the registry"
else
  bad "--list does not show COM$port: $listed"
fi
stop_sim

# ---- images across 64 KiB boundaries, made by srec_cat and objcopy -------------------------------
memory_size=$((0xB8000))
python3 - <<'EOF'
import random
random.seed(7)
open("flash.bin", "wb").write(bytes(random.randrange(256) for _ in range(0x500)))
open("eeprom.bin", "wb").write(bytes(random.randrange(256) for _ in range(0x300)))
EOF
# The flash image crosses the first boundary (a run sends every line from address 0, so
# one boundary is what a few seconds allow); the EEPROM image stays low.
srec_cat flash.bin -binary -offset 0xFE00 -o flash.hex -intel -disable=exec-start-address ||
  die "srec_cat failed"
objcopy -I binary -O ihex --change-addresses 0x0180 eeprom.bin eeprom.hex || die "objcopy failed"
srec_cat flash.hex -intel -fill 0xFF 0 "$memory_size" -o flash.image -binary
srec_cat eeprom.hex -intel -fill 0xFF 0 "$memory_size" -o eeprom.image -binary
: >empty.ini
printf ':10000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFZZ\r\n' >corrupt.hex

# The HEX loader, the settings file and its safe replace, on Windows.
if wine "$windows_test" >windows_test.out 2>&1; then
  note "ok  $(tr -d '\r' <windows_test.out | grep -c '^\[       OK \]') Windows unit tests (HEX loader, settings file, serial port calls, child processes)"
else
  bad "windows_test.exe:"; tr -d '\r' <windows_test.out >&2
fi

# The Win32 view: a worker's flood of changes, its pop-up, the window tree.
if timeout 120 wine "$cross/bin/win32_view_test.exe" >win32_view_test.out 2>&1; then
  note "ok  the Win32 view: one posted refresh for 100000 changes, nothing cut at the minimum size (also after a DPI change), file drops, Escape and Enter"
else
  bad "win32_view_test.exe:"; tr -d '\r' <win32_view_test.out >&2
fi
# The station window in the Win32 view with 2 and 8 slots and the run's
# figures: nothing cut at 96 and 192 dpi; its screenshots beside the others.
mkdir -p "$cross/screenshots"
shots_win="$(printf 'Z:%s' "${cross//\//\\}")\\screenshots"
if KORVEX_SCREENSHOTS="$shots_win" timeout 120 wine "$cross/bin/win32_station_test.exe" \
    >win32_station_test.out 2>&1; then
  note "ok  the station window on Windows: 2 and 8 slots with their cycle charts, nothing cut at either dpi (screenshots in $cross/screenshots)"
else
  bad "win32_station_test.exe:"; tr -d '\r' <win32_station_test.out >&2
fi
# The Win32 view's extras on real windows: text conversion, the LED, the help
# document, the pop-ups answered as an operator would, korvex_gui.exe's resources.
if timeout 300 wine "$windows_ui_test" >windows_ui_test.out 2>&1; then
  note "ok  $(tr -d '\r' <windows_ui_test.out | grep -c '^\[       OK \]') Windows UI tests (document view, LED, pop-ups, resources)"
else
  bad "windows_ui_test.exe:"; tr -d '\r' <windows_ui_test.out >&2
fi
# Without a desktop the window program ends with a word why, as on Linux.
(unset DISPLAY WAYLAND_DISPLAY; timeout 60 wine "$gui" >gui.out 2>gui.err)
gui_status=$?
if [ "$gui_status" = 1 ] && tr -d '\r' <gui.err | grep -q "cannot start the user interface"; then
  note "ok  korvex_gui.exe without a display exits 1 and says why"
else
  bad "korvex_gui.exe without a display exited $gui_status: $(tr -d '\r' <gui.err)"
fi

common=(-p "COM$port" -b 115200 --settings empty.ini)
sim_args=
check "connect, start the application" 0 -- "${common[@]}" --start
check "flash (srec_cat) and EEPROM (objcopy) over RS-485 with a pre-string" 0 \
  flash.image eeprom.image -- "${common[@]}" --rs485 --prestring 'go\r' --wait 20 \
  -f flash.hex -e eeprom.hex --start

# The pause before each record line, on the device's clock: from its answer
# to the first byte of the next line. The device stamps an answer once its
# write has returned, so on a busy machine a stamp can come late and a pause
# look short: the median is checked, the shortest is shown.
python3 - windows.transcript linux.transcript <<'EOF' || bad "record lines came sooner than 8 ms after the answer"
import sys
ok = True
for side, path in zip(("Windows", "Linux"), sys.argv[1:]):
    last, pauses = None, []
    for line in open(path):
        f = line.split()
        if len(f) < 3:
            continue
        if f[1] == "TX":
            last = float(f[0])
        elif f[1] == "RX" and f[2].startswith("3a") and last is not None:
            pauses.append(float(f[0]) - last)
            last = None
    pauses.sort()
    print("test-windows: %s: %d record lines, pause before each: min %.2f, mean %.2f, "
          "median %.2f, max %.2f ms" % (side, len(pauses), pauses[0] * 1e3,
          sum(pauses) / len(pauses) * 1e3, pauses[len(pauses) // 2] * 1e3, pauses[-1] * 1e3))
    ok = ok and pauses[len(pauses) // 2] >= 0.008
sys.exit(0 if ok else 1)
EOF

# The 1 ms timer period is held while the run programs: Wine's relay trace
# shows timeBeginPeriod(1) before the record lines are written and
# timeEndPeriod(1) after them.
srec_cat flash.bin -binary -offset 0x100 -o small.hex -intel -disable=exec-start-address
start_sim windows
wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ \
  /d 'timeBeginPeriod;timeEndPeriod;WriteFile' /f >/dev/null 2>&1
WINEDEBUG=-all,+relay timeout 120 wine "$exe" "${common[@]}" -f small.hex 2>relay.txt >/dev/null
wine reg delete 'HKCU\Software\Wine\Debug' /v RelayInclude /f >/dev/null 2>&1
stop_sim
cat >period.py <<'EOF'
import sys
held, writes, during = None, 0, 0
for line in sys.stdin:
    if "Call winmm.timeBeginPeriod(00000001)" in line:
        held, writes = True, 0
    elif "Call winmm.timeEndPeriod(00000001)" in line and held:
        during, held = writes, False
    elif ":Call " in line and ".WriteFile(" in line:
        writes += 1
sys.exit(0 if held is False and during >= int(sys.argv[1]) else 1)
EOF
lines="$(grep -c "^:" small.hex)"  # at least as many writes as the file has records
if python3 period.py "$lines" <relay.txt; then
  note "ok  the timer period is 1 ms while the record lines are written"
else
  bad "the 1 ms timer period is not held while programming"
fi

sim_args="--fault silent"
check "a silent device" 1 -- "${common[@]}"
sim_args="--fault no-answer-line=5"
check "a record line left unanswered" 2 -- "${common[@]}" -f flash.hex
sim_args=
check "a corrupt HEX file" 3 -- "${common[@]}" -f corrupt.hex

# ---- Ctrl-C while connected: a console control event on Windows, SIGINT on Linux -----------------
start_sim linux
KORVEX_COM_DIR="$work/com" "$linux_flash" "${common[@]}" -f flash.hex >linux.out 2>linux.err &
flash_pid=$!
for _ in $(seq 1 1000); do grep -q "status: Uploading" linux.err && break; sleep 0.01; done
kill -INT "$flash_pid"
wait "$flash_pid"; linux_status=$?
stop_sim
start_sim windows
timeout 120 wine "$ctrl_c" windows.err "status: Uploading" 60000 "$exe" "${common[@]}" -f flash.hex \
  >windows.out 2>windows.err
windows_status=$?
stop_sim
if [ "$linux_status" = 130 ] && [ "$windows_status" = 130 ] &&
   [ "$(normalised linux.out | tail -n 2)" = "$(normalised windows.out | tail -n 2)" ]; then
  note "ok  Ctrl-C while programming (exit 130, CTRL_C_EVENT)"
else
  bad "Ctrl-C: Linux exited $linux_status, Windows $windows_status (130 expected); logs:"
  tail -n 3 linux.out >&2; tr -d '\r' <windows.out | tail -n 3 >&2; tr -d '\r' <windows.err >&2
fi

# ---- a station of two slots: COM5 and COM6 programmed at once, Ctrl-C ends both ----------------
srec_cat small.hex -intel -fill 0xFF 0 "$memory_size" -o small.image -binary
rm -f com/com5 com/com6 station5.flash station6.flash go.txt
station_pids=()
for n in 5 6; do
  "$sim" --dir com --port "$n" --quiet --flash-out "station$n.flash" >"station$n.sim" 2>&1 &
  station_pids+=($!)
done
for n in 5 6; do
  for _ in $(seq 1 500); do [ -e "com/com$n" ] && break; sleep 0.01; done
  ln -sfn "$(readlink -f "com/com$n")" "$WINEPREFIX/dosdevices/com$n"
done
wine reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v '\Device\KorvexSim6' /t REG_SZ \
  /d COM6 /f >/dev/null 2>&1
# Ctrl-C once both units are done: the script tells ctrl-c.exe through go.txt.
( for _ in $(seq 1 3000); do
    grep -q '^COM5: unit 1: .*done' station.err 2>/dev/null &&
      grep -q '^COM6: unit 1: .*done' station.err 2>/dev/null && { echo go >go.txt; break; }
    sleep 0.01
  done ) &
watcher=$!
timeout 120 wine "$ctrl_c" go.txt go 60000 "$exe" -p COM5 -p COM6 -b 115200 --settings empty.ini \
  -f small.hex --loop --next enter >station.out 2>station.err
station_status=$?
kill "$watcher" 2>/dev/null; wait "$watcher" 2>/dev/null
kill -TERM "${station_pids[@]}" 2>/dev/null; wait "${station_pids[@]}" 2>/dev/null
summary="$(tr -d '\r' <station.err | grep -E '^(COM5: |COM6: |)units: ')"
if [ "$station_status" = 0 ] && cmp -s station5.flash small.image && cmp -s station6.flash small.image &&
   [ "$summary" = "$(printf 'COM5: units: 1 done, 0 failed\nCOM6: units: 1 done, 0 failed\nunits: 2 done, 0 failed')" ]; then
  note "ok  --loop with COM5 and COM6: both programmed at once, Ctrl-C ends both with the summary"
else
  bad "the station of COM5 and COM6 exited $station_status:"; tr -d '\r' <station.err >&2
fi

# ---- the settings file beside the program --------------------------------------------------------
mkdir -p alone
cp "$linux_flash" "$exe" alone/
printf '[basic_configuration]\r\nselectedComPort = %d\r\nselectedBaudrate = 38400\r\nflagRS485 = 1\r\n' \
  "$port" >alone/korvex_gui.ini
printf 'flagSendPreString = 1\r\npreString = "hello"\r\nmilliseconds = 30\r\n' >>alone/korvex_gui.ini
cp alone/korvex_gui.ini settings.before
linux_flash="$work/alone/korvex-flash" exe="$work/alone/korvex-flash.exe" \
  check "defaults from korvex_gui.ini beside the program" 0 -- --start
if grep -q "with 38400 baud" windows.out && grep -q "Sending Prestring: 'hello'" windows.out &&
   cmp -s alone/korvex_gui.ini settings.before; then
  note "ok  the settings were read, and the file is left as it was"
else
  bad "the settings beside korvex-flash.exe were not used: $(tr -d '\r' <windows.out)"
fi

# ---- the window program, operated as a person would --------------------------------------------
"$here/scripts/test-windows-gui.sh" "$native" "$cross" "$work/gui" || failures=$((failures + 1))

# ---- the portable zip and the installer ------------------------------------------------------
"$here/scripts/test-windows-packages.sh" "$native" "$cross" || bad "the Windows packages"

if [ "$failures" = 0 ]; then
  note "all passed"
else
  note "$failures failure(s)"
fi
[ "$failures" = 0 ]
