#!/usr/bin/env bash
# Installs the Debian packages that are missing (when run as root), then
# configures and builds into $1 (default: build). Extra arguments go to cmake.
#
#   KORVEX_SETUP=run   only what building and running the programs needs (the
#                      run list); configured without the tests
#   otherwise          the run list and the test list, configured with the tests
#
# KORVEX_TARGETS, when set, names the targets to build instead of all.
# KORVEX_PACKAGE_BUILD=1 configures as the Debian package is built (prefix
# /usr, dpkg-buildflags with all hardening), so that scripts/test-install.sh
# packages such a build as it is.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-build}"
shift || true

# What scripts/run.sh needs: the compiler, the libraries of the three
# programs, and what it uses itself.
run_packages=(
  cmake make g++ pkg-config ccache
  qt6-base-dev libgl-dev           # Qt 6 Widgets
  qt6-qpa-plugins                  # Qt's display plugins: without them the window cannot open
  zlib1g-dev                       # CRC-32 of HEX images
  libsqlite3-dev                   # the unit store's SQLite place (serial numbers, unit records)
  libpq-dev                        # the unit store's PostgreSQL place (a line's stations share one)
  libssl-dev                       # SHA-256 of job files in the unit store (OpenSSL's libcrypto)
  nlohmann-json3-dev               # the resource file's reader (headers only)
  binutils                         # objcopy: run.sh's demo HEX file
)
# What scripts/test.sh needs beside them.
test_packages=(
  libgtest-dev                     # GoogleTest
  lld                              # a faster linker for the test programs
  python3 python3-intelhex srecord # HEX files made by other tools
  postgresql                       # a throwaway PostgreSQL server for the unit store's tests
  chromium python3-html5lib poppler-utils   # the report's test: a headless browser, a strict HTML parser, pdfinfo
  binutils-mips-linux-gnu          # big-endian ELF files (32- and 64-bit) that the firmware readers' tests link
  clang libclang-rt-14-dev         # libFuzzer and sanitizer run-times
  clang-format                     # the house style, checked by the test command
  dpkg-dev lintian                 # the Debian package: shlibdeps, build flags, checks
  desktop-file-utils appstream     # desktop entry and metainfo checks
  man-db bash-completion           # manual pages and completion checks
  xvfb xdotool                     # a start-up message box on a real X display
  imagemagick                      # the Windows icon from the SVG (packaging/windows/make-icon.sh), screenshots
  g++-mingw-w64-x86-64-posix wine wine64 libz-mingw-w64-dev   # korvex-flash for Windows, under Wine
  nsis                             # the Windows installer (cpack -G NSIS; its amd64-unicode stubs)
)
packages=("${run_packages[@]}")
tests=(-DKORVEX_TESTS=ON)
if [ "${KORVEX_SETUP:-test}" = run ]; then
  tests=(-DKORVEX_TESTS=OFF)
else
  packages+=("${test_packages[@]}")
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "setup: installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "setup: missing Debian packages: ${missing[*]} (run as root to install them)" >&2
  fi
fi

package=()
if [ "${KORVEX_PACKAGE_BUILD:-0}" = 1 ]; then
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  package=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
    "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)")
fi
cmake -S "$here" -B "$here/$build" "${tests[@]}" "${package[@]}" "$@" >/dev/null
targets=()
for t in ${KORVEX_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$here/$build" -j"$(nproc)" "${targets[@]}"
