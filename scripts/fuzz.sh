#!/usr/bin/env bash
# Builds the fuzzing build (build/fuzz) and runs every harness for SECONDS
# each (default 60), JOBS at a time (default 2; at most one per core), from
# the seed corpus and what earlier runs kept (build/fuzz/corpus). Prints
# executions, coverage and findings per harness; a finding (crash, sanitizer
# report, timeout, out-of-memory) lands in build/fuzz/findings/<harness>/ and
# makes the command fail. --runs N stops a harness after N executions even
# before SECONDS are up. A harness's own libFuzzer options are in
# fuzz/<harness>.options (the [libfuzzer] section, "name = value" lines, as
# OSS-Fuzz reads them). --regressions runs each harness's regression seeds
# (build/fuzz/seeds/<harness>/regressions/), each once in its own process, and
# prints which of them stop the harness, instead of fuzzing.
#   scripts/fuzz.sh [SECONDS] [--jobs N] [--runs N] [--regressions] [HARNESS ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=60 jobs=2 runs=-1 regressions=0 only=()
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) jobs=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --regressions) regressions=1; shift ;;
    [0-9]*) seconds=$1; shift ;;
    *) only+=("$1"); shift ;;
  esac
done

scripts/configure-fuzz.sh
log=$(mktemp)
cmake --build build/fuzz -j"$jobs" >"$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; exit 1; }
rm -f "$log"
fuzz=build/fuzz
# Seeds: the fixture builders and the flash tools as the image tool packs
# them; written again whenever the seed builder has changed.
if [ ! -f $fuzz/seeds/.made ] || [ $fuzz/fuzz/vkflash-fuzz-seeds -nt $fuzz/seeds/.made ]; then
  rm -rf $fuzz/seeds
  tests/fixtures/make-flash-tools.sh tests/fixtures/flash-tool.c $fuzz/fixtures >/dev/null
  $fuzz/fuzz/vkflash-fuzz-seeds $fuzz/seeds examples $fuzz/fixtures/tool-x64.signed.efi $fuzz/fixtures/tool-ia32.signed.efi \
    $fuzz/fixtures/native-tool-x64.signed.efi
  touch $fuzz/seeds/.made
fi

harnesses=()
for exe in $fuzz/fuzz/fuzz-*; do
  name=${exe##*/fuzz-}
  if [ ${#only[@]} -eq 0 ] || printf '%s\n' "${only[@]}" | grep -qx "$name"; then harnesses+=("$name"); fi
done

# The [libfuzzer] section of fuzz/<harness>.options as flags.
harness_options () {
  local file=fuzz/$1.options
  [ -f "$file" ] || return 0
  awk '/^[ \t]*[#;]/ { next }
       /^\[/ { in_section = ($0 == "[libfuzzer]"); next }
       in_section && /=/ { gsub(/[ \t]/, ""); split($0, kv, "="); printf "-%s=%s\n", kv[1], kv[2] }' "$file"
}

if [ "$regressions" = 1 ]; then
  failed=0
  for name in "${harnesses[@]}"; do
    dir=$fuzz/seeds/$name/regressions
    [ -d "$dir" ] || continue
    stopped=0 total=0
    for input in "$dir"/*; do
      total=$((total + 1))
      if ! out=$(ASAN_OPTIONS=detect_leaks=0:${ASAN_OPTIONS:-} UBSAN_OPTIONS=print_stacktrace=1:${UBSAN_OPTIONS:-} $fuzz/fuzz/fuzz-$name -detect_leaks=0 "$input" 2>&1); then
        stopped=$((stopped + 1)) failed=1
        printf '%-18s %s: %s\n' "$name" "${input##*/}" "$( (grep -m1 '^SUMMARY' <<<"$out" || echo 'stopped') | cut -c1-160)"
      fi
    done
    printf '%-18s %d of %d regression inputs stop the harness\n' "$name" "$stopped" "$total"
  done
  exit $failed
fi

run_one () {
  local name=$1
  local options
  mapfile -t options < <(harness_options "$name")
  # Findings of earlier runs are this run's regression tests by now.
  rm -rf $fuzz/findings/$name
  mkdir -p $fuzz/corpus/$name $fuzz/findings/$name $fuzz/logs
  # Slow boots and the pool's 512 MiB bound set the limits; an undefined
  # behaviour's report names the frames that led there, as a crash's does.
  ASAN_OPTIONS=detect_leaks=0:${ASAN_OPTIONS:-} UBSAN_OPTIONS=print_stacktrace=1:${UBSAN_OPTIONS:-} \
  $fuzz/fuzz/fuzz-$name $fuzz/corpus/$name $fuzz/seeds/$name -dict=fuzz/vkflash.dict \
    -max_total_time="$seconds" -runs="$runs" -timeout=30 -rss_limit_mb=3072 -malloc_limit_mb=2048 -max_len=262144 \
    -print_final_stats=1 -artifact_prefix=$fuzz/findings/$name/ "${options[@]}" >$fuzz/logs/$name.log 2>&1 || true
}

pids=()
for name in "${harnesses[@]}"; do
  run_one "$name" &
  pids+=($!)
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

failed=0
printf '%-18s %12s %8s %8s %8s  %s\n' harness executions exec/s cov corpus findings
for name in "${harnesses[@]}"; do
  log=$fuzz/logs/$name.log
  execs=$(sed -n "s/^stat::number_of_executed_units: *//p" "$log" | tail -1 || true)
  rate=$(sed -n "s/^stat::average_exec_per_sec: *//p" "$log" | tail -1 || true)
  cov=$( (grep -o "cov: [0-9]*" "$log" || true) | tail -1 | cut -d" " -f2)
  corpus=$(find $fuzz/corpus/$name -type f | wc -l)
  findings=$(find $fuzz/findings/$name -type f | wc -l)
  note=$findings
  if [ "$findings" -ne 0 ] || [ -z "$execs" ]; then
    failed=1
    note="$findings (see $log)"
  fi
  printf '%-18s %12s %8s %8s %8s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "${cov:-?}" "$corpus" "$note"
done
exit $failed
