#!/usr/bin/env bash
# korvex_gui.exe, the window program for Windows, under Wine on an X server
# of its own (Xvfb), operated by korvex-drive.exe as a person would: it
# clicks, chooses list entries, types paths, answers the questions and the
# file dialog, and reads what the windows show; Alt+F4 and the close box
# come through the X server (xdotool), as a person's keyboard and mouse. Every case runs against a
# fresh korvex-sim; where korvex-flash on Linux can do the same, it runs too,
# against a device of its own, and the log window must hold its log line for
# line (the Linux window's log equals korvex-flash's for the same operation,
# which gui_window_more_test checks). Screenshots of the three windows at 96 and 192 dpi are left in
# WINDOWS-BUILD/screenshots/ for a person to look at.
#
#   scripts/test-windows-gui.sh [LINUX-BUILD [WINDOWS-BUILD [WORK]]]
#
# With WORK (a folder of scripts/test-windows.sh's run), the builds are there,
# WINEPREFIX is exported and its one wineserver runs: it is used and never
# restarted here. Without WORK this script builds, and runs a wineserver of
# its own. Exit status 1 when anything fails.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
native="$(cd "$here" && realpath -m "${1:-build}")"
cross="$(cd "$here" && realpath -m "${2:-build-windows}")"
inherited="${3:-}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$here")}"

failures=0
note() { echo "test-windows-gui: $*"; }
bad() { echo "test-windows-gui: FAILED: $*" >&2; failures=$((failures + 1)); }
die() { echo "test-windows-gui: $*" >&2; exit 1; }

for tool in wine wineserver Xvfb xdotool srec_cat objcopy cmp python3 timeout; do
  command -v "$tool" >/dev/null || die "$tool not found (Debian packages wine, xvfb, xdotool, srecord, binutils)"
done

if [ -z "$inherited" ]; then
  cmake -S "$here" -B "$native" >/dev/null && cmake --build "$native" -j"$(nproc)" \
    --target korvex-flash korvex-sim >/dev/null || die "the Linux build failed"
  cmake -S "$here" -B "$cross" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_TESTS=ON -DKORVEX_WERROR=ON \
    >/dev/null && cmake --build "$cross" -j"$(nproc)" || die "the Windows build failed"
fi
linux_flash="$native/bin/korvex-flash"
sim="$native/bin/korvex-sim"
gui_exe="$cross/bin/korvex_gui.exe"
drive_exe="$cross/bin/korvex-drive.exe"
for file in "$linux_flash" "$sim" "$gui_exe" "$cross/bin/korvex_gui.uir" "$drive_exe"; do
  [ -e "$file" ] || die "$file is missing"
done
shots="$cross/screenshots"
mkdir -p "$shots"

# ---- Wine, the X server -----------------------------------------------------------------
export WINEPREFIX="${WINEPREFIX:-$cross/wineprefix}" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ -z "$inherited" ]; then
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    note "making the Wine prefix"
    wineboot -i >/dev/null 2>&1 || die "wineboot -i failed"
  fi
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  wineserver -p >/dev/null 2>&1 || die "wineserver -p failed"
  work="$(mktemp -d "${TMPDIR:-/tmp}/korvex-windows-gui.XXXXXX")"
else
  work="$inherited"
  mkdir -p "$work" || die "no work folder $work"
fi

set_dpi() {
  timeout 60 wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
}
xvfb_pid= sim_pid= linux_sim_pid= gui_pid= flash_pid=
stop() {  # stop PID-VARIABLE: end that process of ours and wait for it
  local pid="${!1}"
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    printf -v "$1" ''
  fi
}
cleanup() {
  stop gui_pid; stop flash_pid; stop sim_pid; stop linux_sim_pid
  if [ -n "$xvfb_pid" ]; then
    set_dpi 96
    timeout 60 wine reg delete 'HKCU\Software\Wine\Explorer' /v Desktop /f >/dev/null 2>&1
  fi
  if [ -z "$inherited" ]; then
    wineserver -k >/dev/null 2>&1
    rm -rf "$work"
  fi
  stop xvfb_pid
}
trap cleanup EXIT
trap 'exit 1' INT TERM
cd "$work" || die "no work folder"

# A display of its own: the first free number, told by Xvfb. Large enough
# for the windows at 192 dpi.
Xvfb -displayfd 3 -screen 0 2400x1800x24 -nolisten tcp 3>display.txt >xvfb.log 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 500); do [ -s display.txt ] && break; sleep 0.02; done
[ -s display.txt ] || die "Xvfb did not start: $(cat xvfb.log)"
export DISPLAY=":$(head -n 1 display.txt)"

# The programs run in a virtual desktop of their own, on this display: Wine
# keeps the desktop it made first on the display it found then (another, or
# none), and in a desktop of its own it draws the frames itself and hides a
# window at once, with no window manager to wait for.
timeout 60 wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /t REG_SZ /d korvex-test /f >/dev/null 2>&1 &&
  timeout 60 wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v korvex-test /t REG_SZ /d 2400x1800 /f \
    >/dev/null 2>&1 || die "wine reg add failed"
set_dpi 96

port=5
mkdir -p com linux-com
timeout 60 wine reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v "\\Device\\KorvexSim$port" /t REG_SZ \
  /d "COM$port" /f >/dev/null 2>&1 || die "wine reg add failed"
rate=230400

# start_sim ARGS...: a fresh device for the window program, COM5 in Wine;
# its memory to windows.flash and windows.eeprom.
start_sim() {
  stop sim_pid
  rm -f "com/com$port" windows.flash windows.eeprom
  "$sim" --dir com --port "$port" --quiet --baud "$rate" --flash-out windows.flash \
    --eeprom-out windows.eeprom "$@" >windows.sim 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 500); do [ -L "com/com$port" ] && break; sleep 0.01; done
  [ -L "com/com$port" ] || { bad "korvex-sim did not start: $(cat windows.sim)"; return 1; }
  ln -sfn "$(readlink -f "com/com$port")" "$WINEPREFIX/dosdevices/com$port"
}

# linux_flash STATUS-FILE SIM-ARGS -- FLASH-ARGS...: korvex-flash on Linux
# against a device of its own, in the background: stdout to linux.out,
# stderr to linux.err, its memory to linux.flash and linux.eeprom.
linux_flash() {
  local sim_args=()
  while [ "$1" != -- ]; do sim_args+=("$1"); shift; done
  shift
  stop flash_pid; stop linux_sim_pid
  rm -f "linux-com/com$port" linux.flash linux.eeprom linux.status
  "$sim" --dir linux-com --port "$port" --quiet --baud "$rate" --flash-out linux.flash \
    --eeprom-out linux.eeprom "${sim_args[@]}" >linux.sim 2>&1 &
  linux_sim_pid=$!
  for _ in $(seq 1 500); do [ -L "linux-com/com$port" ] && break; sleep 0.01; done
  (KORVEX_COM_DIR="$work/linux-com" timeout 60 "$linux_flash" -p "COM$port" -b "$rate" \
    --settings empty.ini "$@" >linux.out 2>linux.err; echo $? >linux.status) &
  flash_pid=$!
}
linux_done() {  # wait for it; its status in linux_status
  wait "$flash_pid" 2>/dev/null; flash_pid=
  stop linux_sim_pid
  linux_status="$(cat linux.status 2>/dev/null)"
}

# The window program from a folder of its own (portable: its settings file
# beside it), its output in gui.out.
app="$work/app"
start_gui() {
  mkdir -p "$app"
  cp "$gui_exe" "$cross/bin/korvex_gui.uir" "$app/"
  wine "$app/korvex_gui.exe" >>gui.out 2>&1 &
  gui_pid=$!
  drive wait-window "korvex GUI" 30000
}
# end_gui SECONDS: wait for the program to end; its status in gui_status.
end_gui() {
  local tries=0
  while kill -0 "$gui_pid" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt $(($1 * 10)) ]; then
      stop gui_pid
      gui_status=timeout
      return 1
    fi
    sleep 0.1
  done
  wait "$gui_pid"; gui_status=$?
  gui_pid=
}

drive() { timeout 90 wine "$drive_exe" "$@"; }

# A failed case: what it leaves to look at (the windows and the log), then
# the program and its device are ended.
case_failed() {
  bad "$*"
  echo "--- the windows:" >&2
  drive tree >&2
  echo "--- the log window:" >&2
  drive text "Communication Log" 2 >&2
  stop gui_pid; stop sim_pid; stop flash_pid; stop linux_sim_pid
}

# A path as the program sees it (Wine's drive Z: is /).
win() { printf 'Z:%s' "${1//\//\\}"; }

# The log with CR LF as LF, the work folder's Windows paths as Linux paths,
# and the time and rate of the closing summary of an upload left out.
normalised() {
  python3 - "$1" "$work" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8", errors="replace").read().replace("\r", "")
work = sys.argv[2]
text = text.replace("Z:" + work.replace("/", "\\") + "\\", work + "/")
text = re.sub(r" in [0-9]+\.[0-9]+ s( \([0-9.]+ [KMG]?i?B/s\))?\.$", " in N s.", text, flags=re.M)
# A port that failed is named in the system's own words; and the port list
# of the test's Wine prefix still holds a device that vanished (Windows
# drops an unplugged adapter's entry), so only Linux can tell that it is gone.
text = re.sub(r"port error: .*$", "port error: ...", text, flags=re.M)
text = re.sub(r"^COM[0-9]+ \(.*?\) disappeared: .*\n", "", text, flags=re.M)
# The window's own line when a program button is pressed (korvex-flash
# tells it with --info).
text = re.sub(r"^Upload estimate: .*\n", "", text, flags=re.M)
sys.stdout.write(text)
EOF
}

# The log window's text to windows.log, then Exit, and both devices' runs ended.
log_and_exit() {
  drive text "$LOG" 2 >windows.log
  drive click "$P" 34
  end_gui 20
  stop sim_pid
  linux_done
}

# same_log NAME: the log window's text (windows.log) equals korvex-flash's log.
same_log() {
  if diff <(normalised linux.out) <(normalised windows.log) >diff.txt; then
    return 0
  fi
  bad "$1: the log window differs from korvex-flash's log (< Linux, > Windows):"
  cat diff.txt >&2
  return 1
}

P="korvex GUI|Settings"   # the settings page
LOG="Communication Log"
HELP="korvex GUI Help"
QUESTION="The upload is not finished: the device will be left without complete firmware. Exit anyway?"

# ---- images made by srec_cat and objcopy ---------------------------------------------------
memory_size=$((0xB8000))
python3 - <<'EOF'
import random
random.seed(11)
open("flash.bin", "wb").write(bytes(random.randrange(256) for _ in range(0x1400)))
open("eeprom.bin", "wb").write(bytes(random.randrange(256) for _ in range(0x120)))
EOF
srec_cat flash.bin -binary -offset 0x80 -o flash.hex -intel -disable=exec-start-address ||
  die "srec_cat failed"
objcopy -I binary -O ihex --change-addresses 0x40 eeprom.bin eeprom.hex || die "objcopy failed"
srec_cat flash.bin -binary -offset 0x80 -o flash.srec -motorola || die "srec_cat failed"
srec_cat flash.hex -intel -fill 0xFF 0 "$memory_size" -o flash.image -binary
srec_cat eeprom.hex -intel -fill 0xFF 0 "$memory_size" -o eeprom.image -binary
: >empty.ini
printf ':10000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFZZ\r\n' >corrupt.hex

# ---- the whole operation: port, rate, connect, flash, EEPROM, start, exit -----------------------
main_case() {
  local name="connect, program the flash (file dialog) and the EEPROM (typed), start, exit"
  linux_flash -- -f "$work/flash.hex" -e "$work/eeprom.hex" --start
  start_sim || return
  start_gui || { case_failed "korvex_gui.exe did not show its main window: $(cat gui.out)"; return; }
  if drive items "$P" 2 | tr -d '\r' | grep -qx "COM$port"; then
    note "ok  korvex_gui.exe starts and lists COM$port (registry, dosdevices)"
  else
    bad "the port list does not show COM$port: $(drive items "$P" 2 | tr '\r\n' '  ')"
  fi
  drive <<EOF || { case_failed "$name: the operation failed"; return; }
show "korvex GUI" 0 0
select "$P" 2 COM$port
select "$P" 3 $rate
click "$P" 30
file "Select Flash Hexfile" "$(win "$work/flash.hex")"
set "$P" 11 "$(win "$work/eeprom.hex")"
click "$P" 13
wait "$P" 18:label "Connected!" 20000
wait "$P" 18 on
wait "$P" 41 "korvex bootloader version 1\\.0"
click "$P" 14
wait "$LOG" 2 "[\\s\\S]*Upload successful![\\s\\S]*" 30000
wait "$P" 18:label "Done!" 5000
click "$P" 16
wait "$LOG" 2 "([\\s\\S]*Upload successful!){2}[\\s\\S]*" 30000
wait "$P" 18:label "Done!" 5000
EOF
  local colour
  colour="$(drive colour "$P" 18 | tr -d '\r')"
  [ "$colour" = "#00FF00" ] || bad "$name: the LED shows $colour, not green, after Done!"
  screenshots 96
  drive <<EOF || { case_failed "$name: the start failed"; return; }
click "$P" 17
wait "$LOG" 2 "[\\s\\S]*Disconnecting bootloader\\.\\n" 20000
wait "$P" 18:label "Status" 5000
EOF
  log_and_exit
  local ok=1
  [ "$gui_status" = 0 ] || { ok=0; bad "$name: korvex_gui.exe ended with $gui_status, not 0"; }
  [ "$linux_status" = 0 ] || { ok=0; bad "$name: korvex-flash ended with $linux_status: $(cat linux.err)"; }
  same_log "$name" || ok=0
  for memory in flash eeprom; do
    cmp -s "windows.$memory" "$memory.image" ||
      { ok=0; bad "$name: the device's $memory is not the image"; }
    cmp -s "linux.$memory" "$memory.image" ||
      { ok=0; bad "$name: korvex-flash left the $memory unlike the image"; }
  done
  grep -q '^selectedComPort *= *5' "$app/korvex_gui.ini" 2>/dev/null ||
    { ok=0; bad "$name: the settings file beside the program was not written: $(ls "$app")"; }
  [ "$ok" = 1 ] && note "ok  $name"
}

# screenshots DPI: the three windows as they are now.
screenshots() {
  drive <<EOF || bad "screenshots at $1 dpi failed"
shot "korvex GUI" "$(win "$shots/main-$1dpi.png")"
click "$P" 32
wait-window "$LOG"
shot "$LOG" "$(win "$shots/log-$1dpi.png")"
close "$LOG"
click "$P" 33
wait-window "$HELP"
shot "$HELP" "$(win "$shots/help-$1dpi.png")"
close "$HELP"
EOF
}

# ---- exit while uploading: asked; No goes on, Yes ends the program --------------------------------
exit_case() {
  local name="exit during an upload"
  start_sim || return
  start_gui || { case_failed "$name: no main window"; return; }
  # The settings of the last session are back in the window.
  local shown
  shown="$(drive text "$P" 2 | tr -d '\r')|$(drive text "$P" 8 | tr -d '\r')"
  [ "$shown" = "COM$port|$(win "$work/flash.hex")" ] ||
    bad "$name: the settings of the last session are not shown: $shown"
  drive <<EOF >asked.txt || { case_failed "$name: no question, or the run did not go on"; return; }
click "$P" 13
wait "$P" 18:label "Connected!" 20000
click "$P" 14
wait "$P" 18:label "Uploading" 20000
click "$P" 34
answer "korvex GUI Message" no
wait "$P" 18:label "Done!" 30000
EOF
  # The device writes its flash at the end of a run: No left this one whole.
  cp windows.flash first.flash 2>/dev/null
  drive <<EOF >>asked.txt || { case_failed "$name: no question the second time"; return; }
click "$P" 14
wait "$P" 18:label "Uploading" 20000
click "$P" 34
answer "korvex GUI Message" yes
EOF
  end_gui 20
  local ok=1
  [ "$(tr -d '\r' <asked.txt)" = "$QUESTION
$QUESTION" ] || { ok=0; bad "$name: the question was: $(cat asked.txt)"; }
  [ "$gui_status" = 0 ] || { ok=0; bad "$name: korvex_gui.exe ended with $gui_status after Yes"; }
  stop sim_pid
  # The run that went on wrote the whole image; the one that Yes ended did not.
  cmp -s first.flash flash.image || { ok=0; bad "$name: after No the flash is not the image"; }
  ! cmp -s windows.flash flash.image || { ok=0; bad "$name: after Yes the upload still ended"; }
  [ "$ok" = 1 ] && note "ok  $name: asked, No goes on, Yes ends it (exit 0)"
}

# ---- closing the main window as windows close: Alt+F4 and the close box, through the X server ------
# What a person types and clicks reaches the program through the X server
# (xdotool), not as a message posted to a control. Wine's desktop is as
# large as the screen, so the screen's points are the desktop's.
# keys TITLE KEY...: typed once the window takes what is typed (a key typed
# while a new window is still being activated is lost).
keys() {
  drive wait-focus "$1" || return 1
  shift
  xdotool key --clearmodifiers "$@"
}
click_close_box() {
  local at
  at="$(drive closebox "$1" | tr -d '\r')" || return 1
  # shellcheck disable=SC2086  # "X Y"
  xdotool mousemove $at click 1
}

close_case() {
  local name="Alt+F4 and the close box end the program as Exit does"
  start_sim || return
  # As the window opens, the COM port list has the focus: a drop-down list
  # takes F4 as its own key, Alt or not.
  start_gui || { case_failed "$name: no main window"; return; }
  touch -d '2000-01-01' "$app/korvex_gui.ini"
  keys "korvex GUI" alt+F4 || { case_failed "$name: the main window does not take what is typed"; return; }
  end_gui 20
  local ok=1
  [ "$gui_status" = 0 ] ||
    { ok=0; bad "$name: Alt+F4 with the port list focused: korvex_gui.exe ended with $gui_status"; }
  [ "$app/korvex_gui.ini" -nt flash.hex ] ||
    { ok=0; bad "$name: Alt+F4 ended the program without writing its settings"; }
  [ "$ok" = 1 ] || { stop sim_pid; return; }
  # During an upload the close box asks as Exit does; once connected and
  # idle, Alt+F4 ends the program at once.
  start_gui || { case_failed "$name: no main window the second time"; return; }
  drive <<EOF || { case_failed "$name: no upload"; return; }
click "$P" 13
wait "$P" 18:label "Connected!" 20000
click "$P" 14
wait "$P" 18:label "Uploading" 20000
EOF
  click_close_box "korvex GUI" || { case_failed "$name: no close box"; return; }
  drive <<EOF >asked.txt || { case_failed "$name: the close box did not ask, or the run did not go on"; return; }
answer "korvex GUI Message" no
wait "$P" 18:label "Done!" 30000
EOF
  keys "korvex GUI" alt+F4 || { case_failed "$name: the main window does not take what is typed"; return; }
  end_gui 20
  stop sim_pid
  [ "$(tr -d '\r' <asked.txt)" = "$QUESTION" ] || { ok=0; bad "$name: the close box asked: $(cat asked.txt)"; }
  [ "$gui_status" = 0 ] || { ok=0; bad "$name: Alt+F4 while connected: korvex_gui.exe ended with $gui_status"; }
  cmp -s windows.flash flash.image || { ok=0; bad "$name: after No the flash is not the image"; }
  [ "$ok" = 1 ] && note "ok  $name: at once with the port list focused; during an upload it asks, No goes on"
}

# ---- faults, shown as on Linux -------------------------------------------------------------------
# fault_case NAME LED-LABEL FLASH-FILE DETAIL SIM-ARGS...: connect and (with
# a file) program; the LED's label, and the log as korvex-flash's. Under
# the LED korvex-flash's reason, or what the regular expression DETAIL
# matches.
fault_case() {
  local name="$1" label="$2" file="$3" pattern="$4"; shift 4
  if [ -n "$file" ]; then
    linux_flash "$@" -- -f "$work/$file"
  else
    linux_flash "$@" -- 
  fi
  start_sim "$@" || return
  start_gui || { case_failed "$name: no main window"; return; }
  {
    echo "click \"$P\" 13"
    if [ -n "$file" ]; then
      echo "set \"$P\" 8 \"$(win "$work/$file")\""
      echo "wait \"$P\" 18:label \"Connected!\" 20000"
      echo "click \"$P\" 14"
    fi
    echo "wait \"$P\" 18:label \"$label\" 30000"
    # The reason follows the label: the attempt's clock may still stand there.
    echo "wait \"$P\" 40 \"(?!Waiting for the bootloader: )[\\s\\S]+\" 5000"
    echo "text \"$P\" 40"
  } | drive >detail.txt || { case_failed "$name: no \"$label\""; return; }
  log_and_exit
  local ok=1 reason
  # korvex-flash names the failure on stderr as the window does under the LED.
  reason="$(sed -n 's/^korvex-flash: //p' linux.err | tail -n 1)"
  detail="$(tr -d '\r' <detail.txt)"
  if [ -n "$pattern" ]; then
    [[ "$detail" =~ ^$pattern$ ]] || { ok=0; bad "$name: under the LED: \"$detail\""; }
  else
    [[ "$(normalised detail.txt)" == *"$(normalised <(echo "$reason"))"* ]] ||
      { ok=0; bad "$name: under the LED: \"$detail\"; korvex-flash: \"$reason\""; }
  fi
  # korvex-flash refuses a corrupt file before it connects: no log to compare.
  [ "$file" = corrupt.hex ] || same_log "$name" || ok=0
  [ "$gui_status" = 0 ] || { ok=0; bad "$name: korvex_gui.exe ended with $gui_status"; }
  [ "$ok" = 1 ] && note "ok  $name: \"$label\", $detail"
}

# ---- another firmware format: the same image from a Motorola S-record file -----------------------
srecord_case() {
  local name="the flash from a Motorola S-record file (typed)"
  linux_flash -- -f "$work/flash.srec"
  start_sim || return
  start_gui || { case_failed "$name: no main window"; return; }
  drive <<EOF >summary.txt || { case_failed "$name: the upload failed"; return; }
click "$P" 13
set "$P" 8 "$(win "$work/flash.srec")"
wait "$P" 18:label "Connected!" 20000
click "$P" 14
wait "$P" 18:label "Done!" 30000
text "$P" 42
click "$P" 13
wait "$LOG" 2 "[\\s\\S]*Disconnecting bootloader\\.\\n" 20000
EOF
  log_and_exit
  local ok=1
  [ "$linux_status" = 0 ] || { ok=0; bad "$name: korvex-flash ended with $linux_status: $(cat linux.err)"; }
  grep -q "S-record" summary.txt || { ok=0; bad "$name: the summary does not name the format: $(cat summary.txt)"; }
  same_log "$name" || ok=0
  cmp -s windows.flash flash.image || { ok=0; bad "$name: the device's flash is not the image"; }
  [ "$gui_status" = 0 ] || { ok=0; bad "$name: korvex_gui.exe ended with $gui_status"; }
  [ "$ok" = 1 ] && note "ok  $name: $(tr -d '\r' <summary.txt | head -c 80)"
}

# ---- 192 dpi: new Wine processes read the prefix's LogPixels ---------------------------------------
dpi_case() {
  set_dpi 192
  start_sim || return
  start_gui || { case_failed "192 dpi: no main window"; set_dpi 96; return; }
  drive <<EOF || { case_failed "192 dpi: no connection"; set_dpi 96; return; }
show "korvex GUI" 0 0
click "$P" 13
wait "$P" 18:label "Connected!" 20000
EOF
  screenshots 192
  drive click "$P" 34
  end_gui 20
  stop sim_pid
  set_dpi 96
  local sizes
  sizes="$(python3 - "$shots"/main-96dpi.png "$shots"/main-192dpi.png <<'EOF'
import struct, sys
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        f.read(16)
        print("%dx%d" % struct.unpack(">II", f.read(8)), end=" ")
EOF
)"
  note "screenshots in $shots (main window at 96 and 192 dpi: $sizes)"
}

start_s=$SECONDS
main_case
exit_case
close_case
fault_case "a silent device" "Timeout" "" "" --fault silent
fault_case "a corrupt HEX file" "File Error" corrupt.hex ""
fault_case "a device that vanishes mid-upload" "Upload Error" flash.hex \
  "uploadHexLine -> port error: .+ The flash is incomplete: the last programming failed\." \
  --fault vanish-at-line=30
srecord_case
dpi_case
note "took $((SECONDS - start_s)) s"

if [ "$failures" = 0 ]; then
  note "all passed"
else
  note "$failures failure(s)"
fi
[ "$failures" = 0 ]
