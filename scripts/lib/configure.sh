# How the scripts configure their build folders, in one place: scripts/demo.sh and scripts/test.sh
# configure build/release alike, so whichever runs second reuses the first one's build.

# build/release: optimised, with the benchmarks (scripts/test.sh builds them, never runs them).
release_tree=(release Release -DORQ_BUILD_BENCH=ON)

generator_args() {
  if command -v ninja >/dev/null; then echo "-G Ninja"; fi
}

# configure_tree <name> <build type> <cmake options...>: configures build/<name>, printing only
# errors. A new folder is made for Ninja when it is installed; a folder first configured with
# another generator keeps it (CMake refuses to change it).
configure_tree() {
  local dir=build/$1 type=$2
  shift 2
  local gen=()
  if [ ! -f "$dir/CMakeCache.txt" ]; then read -r -a gen <<<"$(generator_args)"; fi
  cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
}
