#!/usr/bin/env bash
# The Windows packages, made from the cross build and used under Wine:
#   the zip unpacked into a folder: its contents, korvex-flash.exe runs from
#   it and takes its settings from beside itself;
#   the installer run silently (/S): the installed layout in Program Files,
#   the Start-menu entry, the Uninstall key; the installed korvex-flash.exe
#   programs korvex-sim on COM5 and takes its settings from %APPDATA%\korvex;
#   nothing is written into Program Files;
#   the uninstaller run silently: the program, its Start-menu entry and its
#   key are gone, the settings in %APPDATA%\korvex stay.
# With a window program in the packages and an X display it is started and
# closed from both places too, and the settings it writes must be beside it
# (zip) or in %APPDATA% (installed).
#
#   scripts/test-windows-packages.sh LINUX-BUILD WINDOWS-BUILD
#
# Run inside the Wine session of scripts/test-windows.sh: WINEPREFIX set, its
# one persistent wineserver running, and its X display in DISPLAY (Wine's
# desktop keeps the display of the session's first program). Without a
# DISPLAY it starts an Xvfb on :94, good for a fresh wineserver only.
# Exit status 1 when anything fails.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here" || exit 1
native="$(cd "${1:?the Linux build folder}" && pwd)" || exit 1
cross="$(cd "${2:?the Windows build folder}" && pwd)" || exit 1
started=$SECONDS

failures=0
note() { echo "test-windows-packages: $*"; }
bad() { echo "test-windows-packages: FAILED: $*" >&2; failures=$((failures + 1)); }
die() { echo "test-windows-packages: $*" >&2; exit 1; }

[ -n "${WINEPREFIX:-}" ] && [ -f "$WINEPREFIX/system.reg" ] || die "no Wine prefix (WINEPREFIX)"
for tool in wine winepath cpack makensis python3 srec_cat cmp; do
  command -v "$tool" >/dev/null || die "$tool not found (makensis: Debian package nsis)"
done
sim="$native/bin/korvex-sim"
[ -x "$sim" ] || die "no $sim"
# Wine would copy each Start-menu shortcut into the desktop's menus of this
# machine's user (winemenubuilder): the shortcuts stay inside the prefix.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winemenubuilder.exe=d"

work="$(mktemp -d "${TMPDIR:-/tmp}/korvex-packages.XXXXXX")"
sim_pid=
xvfb_pid=
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
    sim_pid=
  fi
}
cleanup() {
  stop_sim
  [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
cd "$work" || die "no work directory"

# Windows paths of the prefix, as its programs see them, and where they are here.
win_text() { wine cmd /c "$@" 2>/dev/null | tr -d '\r' | tail -n 1; }
appdata="$(win_text echo '%APPDATA%')"
programdata="$(win_text echo '%ProgramData%')"
[ -n "$appdata" ] && [ -n "$programdata" ] || die "Wine does not tell %APPDATA% and %ProgramData%"
unix_path() { winepath -u "$1" 2>/dev/null | sed 's|/$||'; }
install_dir='C:\Program Files\korvex'
install_unix="$(unix_path "$install_dir")"
settings_dir_unix="$(unix_path "$appdata\\korvex")"
start_menu_unix="$(unix_path "$programdata\\Microsoft\\Windows\\Start Menu\\Programs")"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\korvex'

# A command line exactly as written (wine would quote an argument with a
# space, and the uninstaller takes _?= only unquoted), from a batch file.
run_line() {
  printf '@%s\r\n' "$1" >line.bat
  wine cmd /c "$(winepath -w "$work/line.bat" 2>/dev/null)" >line.out 2>&1
}

# A leftover of an earlier run that stopped half way.
rm -rf "$install_unix" "$settings_dir_unix" "$start_menu_unix/korvex GUI" "$start_menu_unix/korvex old"
wine reg delete "$uninstall_key" /f >/dev/null 2>&1
wine reg delete 'HKLM\Software\korvex developers' /f >/dev/null 2>&1

# ---- the packages -----------------------------------------------------------------------------
version="$(sed -n 's/^project(korvex_gui VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")"
zip="$cross/korvex-$version-win64.zip"
installer="$cross/korvex-$version-win64.exe"
rm -f "$zip" "$installer"
(cd "$cross" && cpack -G ZIP && cpack -G NSIS) >cpack.out 2>&1 ||
  { cat cpack.out >&2; die "cpack failed"; }
[ -f "$zip" ] || die "no $zip"
[ -f "$installer" ] || die "no $installer"
note "made $(basename "$zip") and $(basename "$installer")"
with_gui=0
[ -f "$cross/bin/korvex_gui.exe" ] && with_gui=1

# ---- the window program on an X display, when there are both -----------------------------------
display_ok=0
if [ "$with_gui" = 1 ]; then
  if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
    export DISPLAY=:94
    # The server of an earlier run may still be on its way out.
    for _ in $(seq 50); do [ -e /tmp/.X94-lock ] || break; sleep 0.1; done
    if [ ! -e /tmp/.X94-lock ]; then
      Xvfb "$DISPLAY" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
      xvfb_pid=$!
    fi
  fi
  for _ in $(seq 100); do
    xdotool getmouselocation >/dev/null 2>&1 && { display_ok=1; break; }
    sleep 0.1
  done
  [ "$display_ok" = 1 ] ||
    note "no X display: the window program is not started (its settings' place is not checked)"
fi
# start_and_close EXE: the window program started, its window closed as the
# close box does (WM_CLOSE), and its end awaited; 0 when it ended with 0.
start_and_close() {
  local exe="$1" pid status
  wine "$exe" >gui.out 2>&1 &
  pid=$!
  local shown=0
  # A first start in a prefix can take many seconds on a busy machine.
  for _ in $(seq 600); do
    xdotool search --onlyvisible --name '^korvex GUI$' >/dev/null 2>&1 && { shown=1; break; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ "$shown" = 1 ] && wine taskkill /im korvex_gui.exe >/dev/null 2>&1
  for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && { kill "$pid"; wine taskkill /f /im korvex_gui.exe >/dev/null 2>&1; }
  wait "$pid"; status=$?
  [ "$shown" = 1 ] || { echo "no window appeared: $(tr -d '\r' <gui.out)"; return 1; }
  [ "$status" = 0 ] || { echo "it ended with $status: $(tr -d '\r' <gui.out)"; return 1; }
}

# ---- the device ---------------------------------------------------------------------------------
port=5
mkdir com
start_sim() {
  rm -f "com/com$port" device.flash
  "$sim" --dir com --port "$port" --quiet --flash-out device.flash >sim.out 2>&1 &
  sim_pid=$!
  for _ in $(seq 500); do [ -e "com/com$port" ] && break; sleep 0.01; done
  [ -e "com/com$port" ] || { bad "korvex-sim did not start: $(cat sim.out)"; return 1; }
  ln -sfn "$(readlink -f "com/com$port")" "$WINEPREFIX/dosdevices/com$port"
}
wine reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v "\\Device\\KorvexSim$port" /t REG_SZ \
  /d "COM$port" /f >/dev/null 2>&1 || die "wine reg add failed"
python3 -c 'import random; random.seed(11); open("app.bin", "wb").write(bytes(random.randrange(256) for _ in range(0x300)))'
srec_cat app.bin -binary -offset 0x100 -o app.hex -intel -disable=exec-start-address || die "srec_cat failed"
srec_cat app.hex -intel -fill 0xFF 0 $((0xB8000)) -o app.image -binary || die "srec_cat failed"

# settings FILE BAUD: a settings file of korvex_gui's that names COM5 and a rate.
settings() {
  mkdir -p "$(dirname "$1")"
  printf '[basic_configuration]\r\nselectedComPort = %d\r\nselectedBaudrate = %d\r\n' "$port" "$2" >"$1"
}
# flash_run EXE ARGS...: korvex-flash.exe against a fresh device; stdout in
# flash.out, stderr in flash.err, the status in $status.
flash_run() {
  local exe="$1"; shift
  start_sim || { status=-1; return; }
  timeout 120 wine "$exe" "$@" >flash.out 2>flash.err
  status=$?
  stop_sim
}
# The folder's files, one a line, relative to it.
tree() { (cd "$1" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort); }

# ---- the zip ----------------------------------------------------------------------------------
mkdir unpacked
python3 -m zipfile -e "$zip" unpacked || die "the zip does not unpack"
folder="korvex-$version-win64"
expected="$(printf '%s\n' "$folder" "$folder/LICENSE.txt" "$folder/README.md" \
  "$folder/korvex-flash.exe" "$folder/korvex_gui.uir" |
  { cat; [ "$with_gui" = 1 ] && echo "$folder/korvex_gui.exe"; } | LC_ALL=C sort)"
if [ "$(tree unpacked)" = "$expected" ]; then
  note "ok  the zip holds one folder: $(ls "unpacked/$folder" | tr '\n' ' ')"
else
  bad "the zip holds $(tree unpacked | tr '\n' ' '), not $(echo "$expected" | tr '\n' ' ')"
fi
portable="$work/unpacked/$folder"
portable_win="$(winepath -w "$portable" 2>/dev/null)"
cmp -s "$portable/korvex_gui.uir" "$here/resources/korvex_gui.uir" || bad "the zip's korvex_gui.uir differs"
cmp -s "$portable/LICENSE.txt" "$here/packaging/debian/copyright" || bad "the zip's LICENSE.txt differs"

out="$(timeout 60 wine "$portable/korvex-flash.exe" --version 2>&1 | tr -d '\r')"
if echo "$out" | grep -q "$version"; then
  note "ok  korvex-flash.exe --version from the zip: $out"
else
  bad "korvex-flash.exe --version from the zip: $out"
fi

# Settings beside the unpacked program win over those in %APPDATA%.
settings "$portable/korvex_gui.ini" 38400
settings "$settings_dir_unix/korvex_gui.ini" 57600
flash_run "$portable/korvex-flash.exe" --start
if [ "$status" = 0 ] && grep -qF "settings from $portable_win\\korvex_gui.ini" flash.err &&
   grep -q "with 38400 baud" flash.out; then
  note "ok  korvex-flash.exe from the zip takes the settings beside itself"
else
  bad "korvex-flash.exe from the zip (exit $status) did not use $portable_win\\korvex_gui.ini: $(tr -d '\r' <flash.err)"
fi
rm -f "$portable/korvex_gui.ini" "$settings_dir_unix/korvex_gui.ini"

if [ "$display_ok" = 1 ]; then
  if why="$(start_and_close "$portable/korvex_gui.exe")"; then
    if grep -q '^\[basic_configuration\]' "$portable/korvex_gui.ini" 2>/dev/null &&
       [ ! -e "$settings_dir_unix/korvex_gui.ini" ]; then
      note "ok  korvex_gui.exe from the zip keeps its settings beside itself"
    else
      bad "korvex_gui.exe from the zip did not write its settings beside itself"
    fi
  else
    bad "korvex_gui.exe from the zip: $why"
  fi
fi

# ---- the installer ------------------------------------------------------------------------------
# Installing twice: the second run removes the first installation before it
# installs, as an update over an older version does. The first one is made
# to look like an older version whose Start-menu folder had another name:
# that folder must be gone after the second run.
menu="$start_menu_unix/korvex GUI"
old_menu="$start_menu_unix/korvex old"
for round in 1 2; do
  timeout 120 wine "$installer" /S >install.out 2>&1 || bad "the installer (run $round) failed: $(tr -d '\r' <install.out)"
  if [ "$round" = 1 ]; then
    mkdir -p "$old_menu" && cp "$menu/Uninstall.lnk" "$old_menu/"
    wine reg add "$uninstall_key" /v StartMenu /t REG_SZ /d "korvex old" /f >/dev/null 2>&1
  fi
done
if [ -e "$old_menu" ]; then
  bad "installing over an installation did not remove it first (its Start-menu folder stays)"
  rm -rf "$old_menu"
else
  note "ok  installing again removes the installation that was there first"
fi
expected="$(printf '%s\n' LICENSE.txt README.md Uninstall.exe bin bin/korvex-flash.exe share \
  share/korvex share/korvex/korvex_gui.ico share/korvex/korvex_gui.uir |
  { cat; [ "$with_gui" = 1 ] && echo bin/korvex_gui.exe; } | LC_ALL=C sort)"
if [ "$(tree "$install_unix")" = "$expected" ]; then
  note "ok  installed into $install_dir: bin, share\\korvex, README, licence, uninstaller"
else
  bad "$install_dir holds $(tree "$install_unix" | tr '\n' ' '), not $(echo "$expected" | tr '\n' ' ')"
fi
cmp -s "$install_unix/share/korvex/korvex_gui.uir" "$here/resources/korvex_gui.uir" ||
  bad "the installed korvex_gui.uir differs"

# Start menu: the window program (when there is one) and the uninstaller,
# each a shortcut to the installed file.
while IFS=: read -r link target; do
  [ -n "$link" ] || continue
  if [ -f "$menu/$link" ] && python3 - "$menu/$link" "$target" <<'EOF'; then
import sys
data, target = open(sys.argv[1], "rb").read(), sys.argv[2]
sys.exit(0 if target.encode("latin-1") in data or target.encode("utf-16-le") in data else 1)
EOF
    note "ok  Start menu: korvex GUI\\$link -> $target"
  else
    bad "no Start-menu shortcut korvex GUI\\$link to $target (the menu holds: $(ls "$menu" 2>&1 | tr '\n' ' '))"
  fi
done <<<"$(printf 'Uninstall.lnk:%s\\Uninstall.exe\n' "$install_dir"
           [ "$with_gui" = 1 ] && printf 'korvex GUI.lnk:%s\\bin\\korvex_gui.exe\n' "$install_dir")"

# The entry of the installed apps list.
key="$(wine reg query "$uninstall_key" 2>&1 | tr -d '\r')"
value() { echo "$key" | sed -n "s/^ *$1 *REG_SZ *//p"; }
ok=1
for pair in "DisplayName=korvex GUI" "DisplayVersion=$version" "Publisher=korvex developers" \
            "DisplayIcon=$install_dir\\share\\korvex\\korvex_gui.ico" \
            "UninstallString=\"$install_dir\\Uninstall.exe\"" \
            "QuietUninstallString=\"$install_dir\\Uninstall.exe\" /S"; do
  name="${pair%%=*}"
  if [ "$(value "$name")" != "${pair#*=}" ]; then
    ok=0; bad "Uninstall key: $name is '$(value "$name")', not '${pair#*=}'"
  fi
done
[ "$ok" = 1 ] && note "ok  the Uninstall key names korvex GUI $version, its publisher, icon and both uninstall commands"

# The installed korvex-flash.exe programs the device, with the settings from %APPDATA%.
before="$(tree "$install_unix")"
settings "$settings_dir_unix/korvex_gui.ini" 57600
cp "$settings_dir_unix/korvex_gui.ini" settings.kept
flash_run "$install_dir\\bin\\korvex-flash.exe" -f app.hex --start
if [ "$status" = 0 ] && cmp -s device.flash app.image && grep -q "with 57600 baud" flash.out &&
   grep -qF "settings from $appdata\\korvex\\korvex_gui.ini" flash.err; then
  note "ok  the installed korvex-flash.exe programs COM5 with the settings from $appdata\\korvex"
else
  bad "the installed korvex-flash.exe (exit $status): $(tr -d '\r' <flash.err)"
  cmp -s device.flash app.image || bad "the device's flash is not the image"
fi
if [ "$display_ok" = 1 ]; then
  rm -f "$settings_dir_unix/korvex_gui.ini"
  if why="$(start_and_close "$install_dir\\bin\\korvex_gui.exe")"; then
    if grep -q '^\[basic_configuration\]' "$settings_dir_unix/korvex_gui.ini" 2>/dev/null; then
      note "ok  the installed korvex_gui.exe keeps its settings in $appdata\\korvex"
    else
      bad "the installed korvex_gui.exe wrote no settings into $appdata\\korvex"
    fi
  else
    bad "the installed korvex_gui.exe: $why"
  fi
  cp "$settings_dir_unix/korvex_gui.ini" settings.kept 2>/dev/null
fi
if [ "$(tree "$install_unix")" = "$before" ]; then
  note "ok  nothing was written into $install_dir"
else
  bad "written into $install_dir: $(diff <(echo "$before") <(tree "$install_unix") | sed -n 's/^> //p' | tr '\n' ' ')"
fi

# ---- the uninstaller ------------------------------------------------------------------------------
# With _?= it runs in place and is waited for (it cannot remove itself then).
failures_before=$failures
run_line "\"$install_dir\\Uninstall.exe\" /S _?=$install_dir" ||
  bad "the uninstaller failed: $(tr -d '\r' <line.out)"
left="$(tree "$install_unix" 2>/dev/null)"
[ "$left" = Uninstall.exe ] || bad "the uninstaller left in $install_dir: $(echo "$left" | tr '\n' ' ')"
[ ! -e "$menu" ] || bad "the Start-menu folder korvex GUI is still there: $(ls "$menu" | tr '\n' ' ')"
wine reg query "$uninstall_key" >/dev/null 2>&1 && bad "the Uninstall key is still there"
wine reg query 'HKLM\Software\korvex developers\korvex' >/dev/null 2>&1 &&
  bad "the installer's own key is still there"
cmp -s "$settings_dir_unix/korvex_gui.ini" settings.kept ||
  bad "the settings in $appdata\\korvex did not stay as they were"
[ "$failures" = "$failures_before" ] && note "ok  uninstalled: the files, Start-menu entry and keys are gone, the settings stay"
rm -rf "$install_unix" "$settings_dir_unix"

note "took $((SECONDS - started)) s"
if [ "$failures" = 0 ]; then
  note "all passed"
else
  note "$failures failure(s)"
fi
[ "$failures" = 0 ]
