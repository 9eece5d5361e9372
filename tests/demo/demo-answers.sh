#!/usr/bin/env bash
# The demo on simulated cameras: what it answers when something is wrong (a model name the library
# does not know, a bin or an image type the camera does not offer, no camera at all), what -l and -d
# print, and the levels of the 8-bit previews it writes beside its images.
# Usage: demo-answers.sh <orqdemo>
set -euo pipefail
demo=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data \
       APPDATA= XDG_DOCUMENTS_DIR=$work/home/documents
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# expect_answer <simulated cameras> <expected exit code> <text the output must hold> <demo options...>
expect_answer() {
  local cameras=$1 code=$2 text=$3 out rc=0
  shift 3
  out=$(ORQ_SIMULATED_CAMERAS=$cameras "$demo" "$@" -o "$work/images" 2>&1) || rc=$?
  [ "$rc" = "$code" ] || fail "orqdemo $* on \"$cameras\" exited with $rc, not $code: $out"
  grep -qF -- "$text" <<<"$out" || fail "orqdemo $* on \"$cameras\" did not say \"$text\": $out"
  if grep -q "udev" <<<"$out" && [ -n "$cameras" ]; then fail "orqdemo $* on \"$cameras\" gave advice on udev: $out"; fi
}

#            cameras            code  what it says                                               options
expect_answer "ORQK99XX"          1 'is a model this library knows.'                               -c ORQK99XX
expect_answer "ORQK99XX"          1 "List the names with: $demo -l"                                -c ORQK99XX
expect_answer "ORQK99XX, ORQK40MC" 1 '"ORQK99XX" is not a model this library knows'                -c ORQK99XX
expect_answer "ORQK40MC"          1 'No camera "ORQK43MC Pro" in the list.'                        -c "ORQK43MC Pro"
expect_answer "ORQK40MC"          1 'QVX ORQK40MC has no bin 3: it offers bin 1, 2 (-b).'          -c ORQK40MC -b 3 -n 0
expect_answer "ORQK41MM"          1 'QVX ORQK41MM has no image type RGB24: it offers RAW8, RAW16 (-t).' -c ORQK41MM -t RGB24 -n 0
expect_answer ""                  1 '60-orqcamera.rules (udev/ in the SDK'                         -n 0
expect_answer ""                  1 "ORQ_SIMULATED_CAMERAS=\"ORQK43MC Pro\" $demo"                  -n 0

# -l names the models the library knows, as -c takes them.
list=$("$demo" -l) || fail "orqdemo -l exited with $?"
for model in "ORQK43MC Pro" "ORQK40MC" "ORQK07MC"; do
  grep -qx "  $model" <<<"$list" || fail "orqdemo -l does not list $model: $list"
done
grep -q "QVX" <<<"$list" && fail "orqdemo -l lists names with the maker's word"

# -d turns the log on before the first enumeration: the unknown entry is logged, where it says.
out=$(ORQ_SIMULATED_CAMERAS="ORQK99XX" "$demo" -d 2>&1) || true
log=$XDG_DATA_HOME/orqcamerasdk/orqcamerasdk.log
grep -qF "Debug log on, written to $log" <<<"$out" || fail "orqdemo -d did not say where the log is: $out"
grep -q 'unknown simulated camera "ORQK99XX"' "$log" 2>/dev/null || fail "the log of orqdemo -d has no line on ORQK99XX"

# pnm_samples <file> <samples a line>: the samples of one of the demo's 8-bit files, whose header is
# "P5|P6\n<w> <h>\n255\n".
pnm_samples() {
  tail -c +"$(($(head -n 3 "$1" | wc -c) + 1))" "$1" | od -An -v -tu1 -w"$2"
}
pnm_channels() { head -c 2 "$1" | grep -q P6 && echo 3 || echo 1; }

# pnm_levels <file>: per channel, its 0.5 %, 50 % and 99.9 % quantiles, its share of 255 and its
# mean, one line a channel.
pnm_levels() {
  local channels
  channels=$(pnm_channels "$1")
  pnm_samples "$1" 12 |
    awk -v ch="$channels" '{for (i = 1; i <= NF; ++i) {h[n % ch, $i]++; sum[n % ch] += $i; n++}}
      END {for (c = 0; c < ch; ++c) {m = n / ch; s = 0; lo = mid = hi = -1
             for (v = 0; v < 256; ++v) {s += h[c, v]
               if (lo < 0 && s > 0.005 * m) lo = v; if (mid < 0 && s > 0.5 * m) mid = v; if (hi < 0 && s > 0.999 * m) hi = v}
             printf "%d %d %d %.5f %.2f\n", lo, mid, hi, h[c, 255] / m, sum[c] / m}}'
}

# pnm_star_share <file>: the share of its pixels that are a star's: white (every colour at 224 or
# more) beside another such pixel. A star's light covers a few pixels; a hot pixel is a lone dot,
# and on a colour camera of one colour only.
pnm_star_share() {
  local channels width
  channels=$(pnm_channels "$1")
  width=$(head -n 2 "$1" | tail -n 1 | cut -d' ' -f1)
  pnm_samples "$1" "$channels" |
    awk -v w="$width" '{white = 1; for (i = 1; i <= NF; ++i) if ($i < 224) white = 0
                        if (white) at[NR - 1] = 1}
      END {for (i in at) {x = i % w
             if ((x > 0 && (i - 1) in at) || (x < w - 1 && (i + 1) in at) || (i - w) in at || (i + w) in at) ++stars}
           printf "%.6f\n", stars / NR}'
}

# The previews: the sky a grey well away from black and white, the same in every colour (an 8-bit
# sky spans a few values, so the grey the eye sees is the mean), stars at white, the darkest samples
# black; the raw file beside it lies near the black level. With the demo's own defaults, a new
# user's first picture, stars stand out: on the default camera, a mono one and one without bin 2
# (at a tenth of that exposure none of them shows them).
#          camera          demo options
for run in "ORQK40MC     | -t RAW16 -e 1000" \
           "ORQK40MC     | -t RAW8 -e 1000" \
           "ORQK40MC     | -t RGB24 -e 100" \
           "ORQK41MM     | -t RAW16 -e 1000" \
           "ORQK43MC Pro |" \
           "ORQK41MM     |" \
           "ORQK01MC     |"; do
  IFS='|' read -r camera options <<<"$run"
  camera=$(echo $camera)
  read -ra options <<<"$options"
  what="$camera, ${options[*]:-the defaults}"
  rm -rf "$work/images"
  out=$(ORQ_SIMULATED_CAMERAS=$camera "$demo" "${options[@]}" -n 0 -o "$work/images" 2>&1) ||
    { fail "orqdemo on $what exited with $?: $out"; continue; }
  preview=$(ls "$work/images"/snap-preview.p?m 2>/dev/null) || { fail "no preview of $what: $out"; continue; }
  case $camera in *MM) want=pgm ;; *) want=ppm ;; esac
  [ "${preview##*.}" = "$want" ] || fail "the preview of $what is a ${preview##*.}, not a $want"
  means=()
  while read -r lo mid hi white mean; do
    [ "$lo" -le 8 ] || fail "$what: the preview's darkest samples are at $lo, not black"
    [ "$mid" -ge 40 ] && [ "$mid" -le 170 ] || fail "$what: the preview's sky is at $mid of 255"
    [ "$hi" -ge 200 ] || fail "$what: the preview's brightest samples are at $hi, not near white"
    awk -v w="$white" 'BEGIN {exit !(w > 0 && w < 0.01)}' || fail "$what: $white of the preview is white"
    means+=("$mean")
  done < <(pnm_levels "$preview")
  if [ "${#means[@]}" = 3 ]; then
    printf '%s\n' "${means[@]}" | sort -n | awk 'NR == 1 {a = $1} END {exit !($1 - a <= 6)}' ||
      fail "$what: the preview's sky is not grey (means ${means[*]})"
  fi
  if [ -f "$work/images/snap.pgm" ] && grep -q -- "-t RAW16" <<<"${options[*]}"; then
    raw=$(od -An -v -tu1 -w2 -j "$(head -n 3 "$work/images/snap.pgm" | wc -c)" "$work/images/snap.pgm" |
          awk '{print $1 * 256 + $2}' | sort -n | awk '{v[NR] = $1} END {print v[int(NR / 2)]}')
    [ "$raw" -lt 4000 ] || fail "$what: the raw snap's median is $raw; the preview was to show a dark frame"
  fi
  if [ "${#options[@]}" = 0 ]; then
    share=$(pnm_star_share "$preview")
    awk -v s="$share" 'BEGIN {exit !(s >= 0.0002)}' ||
      fail "$what: $share of the preview is stars, not one in 5000 or more"
  fi
done

[ "$failures" = 0 ] || exit 1
echo "the demo's answers and previews are as expected"
