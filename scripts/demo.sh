#!/usr/bin/env bash
# Usage: bash scripts/demo.sh [-c camera] [-e exposure_ms] [-g gain] [-n video_frames] [-b bin]
#                             [-t RAW8|RAW16|RGB24|Y8] [-o dir] [-d] [-l]
# Installs what is missing, builds the demo program in build/release (configured as
# scripts/test.sh configures it, so either reuses the other's build) and runs it with these
# options. -c is an index of the camera list or a model name ("ORQK40MC"); by default the first
# camera. The images land in build/demo-images unless -o says otherwise, each with an 8-bit
# preview beside it (snap-preview.ppm) that any image viewer shows. -d turns the library's debug
# log on and says where it is written; -l lists the model names the library knows.
#
# Without a camera: when ORQ_SIMULATED_CAMERAS is not set, the script sets it to the model -c
# names, else (no -c, or an index) to "ORQK43MC Pro", and says so. Cameras plugged into this
# machine that you may open are still found, listed before the simulated one: a real camera of
# the model -c names is the one taken, and without -c the first real camera is. Set the variable
# yourself to choose the simulated cameras, or set it empty for none.
#
# Environment: ORQ_JOBS, build jobs (default one per core); ORQ_DEMO_PROGRAM, a demo program
# built elsewhere: nothing is installed or built, and that program is run.
set -euo pipefail

camera="" output_given="" listing=""
args=("$@")
for ((i = 0; i < ${#args[@]}; i += 2)); do
  case ${args[i]} in
    -h | --help)
      awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "$0"
      exit 0
      ;;
    -c) camera=${args[i + 1]-} ;;
    -o) output_given=1 ;;
    -l) listing=1 ;&
    -d) i=$((i - 1)) ;;  # a switch without a value
  esac
done
program=${ORQ_DEMO_PROGRAM:-}
if [ -n "$program" ] && [[ $program != /* ]]; then program=$PWD/$program; fi

cd "$(dirname "$0")/.."
source scripts/lib/configure.sh
if [ -z "$program" ]; then
  bash scripts/install-deps.sh
  configure_tree "${release_tree[@]}"
  cmake --build build/release -j "${ORQ_JOBS:-$(nproc)}" --target orqdemo
  program=$PWD/build/release/orqdemo  # the full path, so that the hints it prints run as shown
fi

if [ -z "${ORQ_SIMULATED_CAMERAS+set}" ] && [ -z "$listing" ]; then
  simulated="ORQK43MC Pro"
  if [ -n "$camera" ] && ! [[ $camera =~ ^[0-9]+$ ]]; then simulated=$camera; fi
  export ORQ_SIMULATED_CAMERAS=$simulated
  echo "ORQ_SIMULATED_CAMERAS is not set: simulating \"$simulated\" (a real one you may open is taken before it)"
fi
if [ -z "$output_given" ]; then
  mkdir -p build/demo-images
  set -- -o build/demo-images "$@"
fi
exec "$program" "$@"
