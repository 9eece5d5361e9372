#!/usr/bin/env bash
# Installs the built SDK into a temporary prefix, then builds the README's C example against that
# copy twice, through pkg-config and through find_package(ORQCamera), builds the demo on its own
# against it, and runs each program on a simulated camera. Then runs the README's example of
# scripts/demo.sh as written, with that demo in place of the script's own build.
# Usage: installed-copy.sh <build dir> <source dir> <C compiler>
set -euo pipefail
build=$1 src=$2 cc=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
# The programs keep their settings and log under a home of their own, never the real one.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data \
       APPDATA=$work/home/appdata XDG_DOCUMENTS_DIR=$work/home/documents
export ORQ_SIMULATED_CAMERAS="ORQK43MC Pro"

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

# The versioned library with its links, and nothing of the build's internals.
libdir=$(dirname "$(find "$prefix" -name 'liborqcamera.so.*.*.*' -type f | head -1)")
[ -d "$libdir" ] || fail "no versioned library under $prefix"
[ -L "$libdir/liborqcamera.so" ] || fail "no liborqcamera.so link"
[ -L "$libdir/liborqcamera.so.1" ] || fail "no liborqcamera.so.1 link"
soname=$(objdump -p "$libdir/liborqcamera.so" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = liborqcamera.so.1 ] || fail "soname is '$soname'"
[ -f "$prefix/include/ORQCamera.h" ] || fail "no header"
grep -q 'ATTR{idVendor}=="4f52"' "$prefix/lib/udev/rules.d/60-orqcamera.rules" || fail "no udev rule for the cameras"
if find "$prefix" -name '*.a' | grep -q .; then fail "a static archive was installed"; fi

# The first C block of the README's "Use from C" section.
awk '/^## Use from C/ {section = 1} section && /^```c$/ {code = 1; next} code && /^```$/ {exit} code {print}' \
  "$src/README.md" >"$work/app.c"
grep -q "int main" "$work/app.c" || fail "no C example found in README.md"

# It lists the simulated camera by name.
check_run() {
  local out
  out=$("$@") || fail "$1 exited with $?"
  grep -q "ORQK43MC Pro" <<<"$out" || fail "$1 did not list the simulated camera: $out"
}

# Through pkg-config, run with the loader pointed at the private prefix.
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion orqcamera)" = "$(sed -n 's/^project(orqcamera VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")" ] ||
  fail "pkg-config version differs from the project's"
# shellcheck disable=SC2046  # the flags are words
"$cc" -std=c11 -Wall -Werror "$work/app.c" -o "$work/app-pc" $(pkg-config --cflags --libs orqcamera)
LD_LIBRARY_PATH=$libdir check_run "$work/app-pc"

# Through find_package, which gives the program a run path to the library.
mkdir -p "$work/app"
cp "$work/app.c" "$work/app/app.c"
cat >"$work/app/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(app LANGUAGES C)
find_package(ORQCamera 1 REQUIRED)
add_executable(app app.c)
target_link_libraries(app PRIVATE ORQCamera::orqcamera)
EOF
cmake -S "$work/app" -B "$work/app/build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/app/build" >/dev/null
check_run "$work/app/build/app"

# The demo builds on its own against the installed copy and takes its pictures.
cmake -S "$src/examples" -B "$work/demo" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/demo" >/dev/null
check_run "$work/demo/orqdemo" -e 1 -n 2 -o "$work/images"
ls "$work/images"/*.p?m >/dev/null || fail "the demo wrote no image"

# The README's example of scripts/demo.sh, with ORQ_SIMULATED_CAMERAS unset as on a new machine.
# The script runs from a copy of the scripts folder, so its images land in that copy's build/; the
# demo built above stands in for the one it would build.
line=$(awk '/^## On a fresh machine/ {section = 1} section && /^```sh$/ {code = 1; next} code && /^```$/ {code = 0}
            code && /^bash scripts\/demo\.sh -c / {print; exit}' "$src/README.md")
[ -n "$line" ] || fail "no example of scripts/demo.sh -c found in README.md"
camera=$(sed -n 's/.* -c "\([^"]*\)".*/\1/p' <<<"$line")
mkdir -p "$work/tree"
cp -r "$src/scripts" "$work/tree/"
out=$(cd "$work/tree" && env -u ORQ_SIMULATED_CAMERAS ORQ_DEMO_PROGRAM="$work/demo/orqdemo" bash -c "$line") ||
  fail "'$line' exited with $?: $out"
grep -q "simulating \"$camera\"" <<<"$out" || fail "'$line' did not simulate \"$camera\": $out"
grep -q "^Opening .*$camera" <<<"$out" || fail "'$line' did not open \"$camera\": $out"
images=("$work/tree/build/demo-images"/*.p?m)
[ -f "${images[0]}" ] || fail "'$line' wrote no image in build/demo-images: $out"
echo "installed copy found through pkg-config and find_package"
