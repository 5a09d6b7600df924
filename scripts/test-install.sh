#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, installs it, and then,
# from the installed files only: korvex-flash found on PATH programs a HEX
# file into korvex-sim and starts the application; korvex_gui run offscreen
# as an ordinary user with an empty home leaves its settings in that user's
# ~/.config/korvex/; the desktop entry and the metainfo validate; the manual
# pages render and name the options that --help names; the bash completion
# completes. Last, a run from the build tree still keeps its settings beside
# the program.
#
# As root the package is installed into the machine with apt-get and removed
# again at the end (a korvex package that was installed before is left
# alone: the check then installs into a scratch root). Otherwise, or with
# KORVEX_INSTALL_SCRATCH=1, it is unpacked into a scratch root (dpkg-deb -x)
# and run from there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
umask 022
build="${KORVEX_INSTALL_BUILD:-build-install}"
fail() { echo "test-install: $*" >&2; exit 1; }
# SIGTERM to a started korvex_gui (a clean quit), a moment after it catches it.
quit_gui() {
  local mask
  for _ in $(seq 100); do
    mask="$(awk '/^SigCgt:/ {print $2}' "/proc/$1/status" 2>/dev/null)" || break
    [ -n "$mask" ] && (( (0x$mask >> 14) & 1 )) && break
    sleep 0.1
  done
  sleep 1
  kill -TERM "$1" 2>/dev/null || true
}
note() { echo "--- $*"; }

# ---- build the package ----------------------------------------------------------------
note "building the package in $build"
# The test command's own build is configured the same way: then nothing is
# built again here.
KORVEX_PACKAGE_BUILD=1 KORVEX_TARGETS="korvex_gui korvex-flash korvex-sim" \
  scripts/setup.sh "$build" >/dev/null
rm -f "$build"/korvex_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
version="$(sed -n 's/^project(korvex_gui VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
deb="$here/$build/korvex_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no package $deb"
note "package $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"

note "lintian"
lintian --fail-on error,warning "$deb" 2>&1 | grep -v '^running with root privileges' || true
lintian --fail-on error,warning "$deb" >/dev/null 2>&1 || fail "lintian reports errors or warnings"

# ---- install -------------------------------------------------------------------------------
scratch="$(mktemp -d /tmp/korvex-install-XXXXXX)"
chmod 755 "$scratch"
installed=0
created_user=""
cleanup() {
  local status=$?
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq -o DPkg::Lock::Timeout=300 korvex \
      >/dev/null || echo "test-install: could not remove the korvex package" >&2
  fi
  [ -n "$created_user" ] && userdel "$created_user" 2>/dev/null
  rm -rf "$scratch"
  exit $status
}
trap cleanup EXIT

if [ "$(id -u)" = 0 ] && [ "${KORVEX_INSTALL_SCRATCH:-0}" != 1 ] &&
  ! dpkg-query -W -f='${Status}' korvex 2>/dev/null | grep -q "install ok installed"; then
  note "apt-get install $(basename "$deb")"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 "$deb" \
    >/dev/null || fail "apt-get install failed"
  installed=1
  root=""
else
  note "unpacking into the scratch root $scratch/root"
  dpkg-deb -x "$deb" "$scratch/root"
  root="$scratch/root"
fi
bin="$root/usr/bin"
share="$root/usr/share"
# Only the installed files: a PATH without the build tree, nothing inherited.
export PATH="$bin:/usr/sbin:/usr/bin:/sbin:/bin"
unset KORVEX_COM_DIR XDG_CONFIG_HOME QT_QPA_PLATFORM
[ "$(command -v korvex-flash)" = "$bin/korvex-flash" ] || fail "korvex-flash is not found on PATH"

# ---- korvex-flash programs the simulated device -----------------------------------
note "korvex-flash programs a HEX file into korvex-sim"
mkdir -p "$scratch/com"
head -c 3000 /dev/urandom >"$scratch/app.bin"
srec_cat "$scratch/app.bin" -binary -o "$scratch/app.hex" -intel -disable=exec-start-address
korvex-sim --dir "$scratch/com" --port 4 --flash-out "$scratch/flash.bin" -q \
  --transcript "$scratch/transcript.txt" >"$scratch/sim.txt" &
sim=$!
for _ in $(seq 100); do [ -e "$scratch/com/com4" ] && break; sleep 0.05; done
status=0
KORVEX_COM_DIR="$scratch/com" korvex-flash --no-settings -p COM4 -b 115200 \
  -f "$scratch/app.hex" --start >"$scratch/flash-out.txt" 2>"$scratch/flash-err.txt" || status=$?
kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null || true
[ "$status" = 0 ] || { cat "$scratch/flash-err.txt"; fail "korvex-flash ended with $status"; }
cmp -n 3000 "$scratch/app.bin" "$scratch/flash.bin" || fail "the device's flash differs from the file"
grep -q "EVENT start-app" "$scratch/transcript.txt" || fail "the application was not started"

# ---- korvex_gui as an ordinary user keeps its settings at home ------------------
note "korvex_gui as an ordinary user keeps its settings in ~/.config/korvex"
home="$scratch/home"
mkdir -m 700 "$home"
as_user=()
if [ "$(id -u)" = 0 ]; then
  user=korvex-check
  if ! id "$user" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir "$home" --shell /usr/sbin/nologin "$user"
    created_user="$user"
  fi
  chown "$user:" "$home"
  as_user=(setpriv --reuid="$user" --regid="$user" --init-groups --)
fi
[ -z "$(ls -A "$home")" ] || fail "the home is not empty"
mkdir -p "$scratch/no-ports"
"${as_user[@]}" env -i HOME="$home" PATH="$PATH" QT_QPA_PLATFORM=offscreen \
  KORVEX_COM_DIR="$scratch/no-ports" korvex_gui >"$scratch/gui.txt" 2>&1 &
gui=$!
quit_gui "$gui"
status=0
wait "$gui" || status=$?
[ "$status" = 0 ] || { cat "$scratch/gui.txt"; fail "korvex_gui ended with $status"; }
ini="$home/.config/korvex/korvex_gui.ini"
grep -q '^\[basic_configuration\]' "$ini" 2>/dev/null || { cat "$scratch/gui.txt"; fail "no settings in $ini"; }
[ ! -e "$bin/korvex_gui.ini" ] || fail "settings were written beside the installed program"
if [ "${#as_user[@]}" -gt 0 ]; then
  [ "$(stat -c %U "$ini")" = "$user" ] || fail "$ini is not the user's"
fi

# ---- a start-up failure is seen --------------------------------------------------------
note "korvex_gui without a display ends with its own message and status 1"
status=0
env -i HOME="$home" PATH="$PATH" DISPLAY=:99 korvex_gui >"$scratch/gui3.txt" 2>&1 || status=$?
[ "$status" = 1 ] || { cat "$scratch/gui3.txt"; fail "korvex_gui without a display ended with $status"; }
grep -q "^korvex_gui: cannot start the user interface" "$scratch/gui3.txt" ||
  { cat "$scratch/gui3.txt"; fail "no message of the program's own"; }

if command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
  note "a broken resource file shows a message box on a display"
  mkdir -p "$scratch/broken"
  cp "$bin/korvex_gui" "$scratch/broken/"
  echo '{ "panels": [' >"$scratch/broken/korvex_gui.uir"
  display=:$((90 + RANDOM % 400))
  Xvfb "$display" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 50); do DISPLAY=$display xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
  env -i HOME="$home" PATH="$PATH" DISPLAY="$display" "$scratch/broken/korvex_gui" \
    >"$scratch/gui4.txt" 2>&1 &
  gui=$!
  box=""
  for _ in $(seq 100); do
    box="$(DISPLAY=$display xdotool search --onlyvisible --name '^korvex GUI$' 2>/dev/null | head -n 1)" || true
    [ -n "$box" ] && break
    sleep 0.1
  done
  [ -n "$box" ] && DISPLAY=$display xdotool key --window "$box" Return 2>/dev/null || true
  status=0
  for _ in $(seq 50); do kill -0 "$gui" 2>/dev/null || break; sleep 0.1; done
  kill "$gui" 2>/dev/null || true
  wait "$gui" || status=$?
  kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true
  [ -n "$box" ] || { cat "$scratch/gui4.txt"; fail "no message box on the display"; }
  [ "$status" = 1 ] || { cat "$scratch/gui4.txt"; fail "korvex_gui ended with $status after the box"; }
else
  echo "(Xvfb or xdotool is not installed: the message box is not checked)"
fi

# ---- desktop integration and manual pages -------------------------------------------
note "desktop entry, metainfo, icon"
desktop-file-validate "$share/applications/org.korvex.korvex_gui.desktop"
appstreamcli validate --no-net "$share/metainfo/org.korvex.korvex_gui.metainfo.xml"
[ -s "$share/icons/hicolor/scalable/apps/org.korvex.korvex_gui.svg" ] || fail "no icon"
[ -s "$share/korvex/korvex_gui.uir" ] || fail "no resource file"

note "manual pages"
render() {  # the rendered page, by name when installed, else the file
  if [ -z "$root" ]; then
    LC_ALL=C MANWIDTH=200 man -P cat "$1" 2>/dev/null
  else
    LC_ALL=C MANWIDTH=200 man -P cat -l "$share/man/man1/$1.1.gz" 2>/dev/null
  fi
}
options() { grep -oE -- '(^|[ ,(])--[a-z0-9][a-z0-9-]*' | grep -oE -- '--[a-z0-9-]+' | sort -u; }
for program in korvex-flash korvex-sim korvex_gui; do
  page="$(render "$program")" || fail "man $program does not render"
  echo "$page" | grep -q "^NAME" || fail "man $program has no NAME section"
done
for program in korvex-flash korvex-sim; do
  help="$("$program" --help | options)"
  page="$(render "$program" | sed -n '/^OPTIONS$/,/^[A-Z][A-Z ]*$/p' | options)"
  if [ "$help" != "$page" ]; then
    diff <(echo "$help") <(echo "$page") | sed 's/^/    /' >&2 || true
    fail "the options of man $program and $program --help differ (< help, > man)"
  fi
done

note "bash completion"
if [ -f /usr/share/bash-completion/bash_completion ]; then
  completed="$(bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    COMP_WORDS=(korvex-flash --no-s); COMP_CWORD=1; COMP_LINE="korvex-flash --no-s"
    COMP_POINT=${#COMP_LINE}
    _korvex_flash korvex-flash --no-s korvex-flash
    echo "${COMPREPLY[*]}"' _ "$share/bash-completion/completions/korvex-flash")"
  [ "$completed" = "--no-settings" ] || fail "completion of --no-s gave '$completed'"
else
  bash -n "$share/bash-completion/completions/korvex-flash"
  echo "(bash-completion is not installed: syntax checked only)"
fi

# ---- the build tree stays portable -----------------------------------------------------
note "a run from the build tree keeps the settings beside the program"
portable_home="$scratch/portable-home"
mkdir -p "$portable_home"
rm -f "$here/$build/bin/korvex_gui.ini"
env -i HOME="$portable_home" PATH="$PATH" QT_QPA_PLATFORM=offscreen \
  KORVEX_COM_DIR="$scratch/no-ports" "$here/$build/bin/korvex_gui" >"$scratch/gui2.txt" 2>&1 &
gui=$!
quit_gui "$gui"
wait "$gui" || { cat "$scratch/gui2.txt"; fail "korvex_gui from the build tree failed"; }
[ -f "$here/$build/bin/korvex_gui.ini" ] || fail "no settings beside the program in the build tree"
[ ! -e "$portable_home/.config" ] || fail "the build tree's program wrote into the home"
rm -f "$here/$build/bin/korvex_gui.ini"

echo "test-install: all checks passed"
