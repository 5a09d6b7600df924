#!/bin/sh
# Compile-checks every Windows-only platform source with the mingw-w64 cross
# compiler (Debian package g++-mingw-w64-x86-64). Exit status 1 when any fails.
set -u
cd "$(dirname "$0")/.." || exit 2

compiler=${MINGW_CXX:-x86_64-w64-mingw32-g++}
if ! command -v "$compiler" >/dev/null 2>&1; then
    echo "check-windows: $compiler not found (install g++-mingw-w64-x86-64)" >&2
    exit 2
fi

status=0
checked=0
for source in platform/*/*_win32.cpp; do
    [ -e "$source" ] || continue
    checked=$((checked + 1))
    if "$compiler" -std=c++17 -Wall -Wextra -Wpedantic -Wshadow -fsyntax-only -Iplatform -Iplatform/runtime -Iplatform/serial -Iplatform/ports -Iplatform/settings -Iplatform/ui "$source"; then
        echo "ok      $source"
    else
        echo "FAILED  $source" >&2
        status=1
    fi
done
echo "check-windows: $checked file(s) checked"
exit $status
