#!/bin/sh
# Runs a test program under umockdev's preload library, which redirects /sys and /dev into the
# program's test bed. AddressSanitizer wants its runtime first among the loaded libraries; the
# preload comes before it here, which these programs do not mind. The libraries of the test bed
# keep their type registrations and caches for the life of the process.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/lsan-suppressions.txt"
export ASAN_OPTIONS LSAN_OPTIONS
exec umockdev-wrapper "$@"
