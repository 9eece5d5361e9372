#!/usr/bin/env bash
# Installs the built SDK into a temporary prefix, then builds the C examples of the README against
# that copy through pkg-config (as C99 and C11, pedantic) and runs each on a simulated camera: each
# prints what the README shows, numbers aside. Builds the first through find_package(ORQCamera)
# too, builds the demo on its own against the copy and runs it. Then runs the README's example of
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

# The C examples of the README's "Use from C" section, in order, and the outputs it shows for them.
section() { awk -v title="## $1" '$0 == title {on = 1; next} on && /^## / {exit} on' "$src/README.md"; }
blocks() { awk -v kind="$1" -v dir="$2" '/^```/ {if (inside) inside = code = 0; else {inside = 1; code = $0 == "```" kind; n += code}; next}
                                        code {print > (dir "/" n)}'; }
mkdir -p "$work/examples" "$work/outputs"
section "Use from C" | blocks c "$work/examples"
section "Use from C" | blocks text "$work/outputs"
examples=$(find "$work/examples" -type f | wc -l)
[ "$examples" -ge 3 ] || fail "README.md's \"Use from C\" has $examples C examples, not a listing, a snap and a video loop"
[ "$(find "$work/outputs" -type f | wc -l)" = "$examples" ] || fail "README.md does not show the output of each C example"
cp "$work/examples/1" "$work/app.c"

# A program's output has the shape the README shows: the same lines, numbers aside.
shape() { sed -E 's/[0-9]+(\.[0-9]+)?/N/g' "$@"; }
check_output() {
  local out
  out=$("$@") || fail "$1 exited with $?: $out"
  [ "$(shape <<<"$out")" = "$(shape "$work/outputs/$n")" ] ||
    fail "$1 printed what README.md does not show for its example $n:"$'\n'"$out"
}

# Through pkg-config, run with the loader pointed at the private prefix.
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion orqcamera)" = "$(sed -n 's/^project(orqcamera VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")" ] ||
  fail "pkg-config version differs from the project's"
for ((n = 1; n <= examples; ++n)); do
  cp "$work/examples/$n" "$work/example-$n.c"
  for std in c99 c11; do
    # shellcheck disable=SC2046  # the flags are words
    "$cc" -std=$std -pedantic -Wall -Wextra -Werror "$work/example-$n.c" -o "$work/example-$n" \
      $(pkg-config --cflags --libs orqcamera) || fail "README.md's C example $n does not build as $std"
  done
  LD_LIBRARY_PATH=$libdir check_output "$work/example-$n"
done

# It lists the simulated camera by name.
check_run() {
  local out
  out=$("$@") || fail "$1 exited with $?"
  grep -q "ORQK43MC Pro" <<<"$out" || fail "$1 did not list the simulated camera: $out"
}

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
ls "$work/images"/snap.p?m "$work/images"/snap-preview.p?m >/dev/null || fail "the demo wrote no image and preview"

# The README's example of scripts/demo.sh, with ORQ_SIMULATED_CAMERAS unset as on a new machine.
# The script runs from a copy of the scripts folder, so its images land in that copy's build/; the
# demo built above stands in for the one it would build.
line=$(section "The demo" | awk '/^```sh$/ {code = 1; next} code && /^```$/ {code = 0}
                                 code && /^bash scripts\/demo\.sh -c / {print; exit}')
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
