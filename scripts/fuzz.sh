#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each for SECONDS
# (default 3) from a copy of its seed corpus in fuzz/corpus/, so the
# repository never receives new corpus files. Prints, per target, the
# executions and whether it crashed with the kept input's path; exits
# non-zero when any target crashed. Runs as root: some targets move into a
# private mount namespace.
#
#   bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-3}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi

bash scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build-fuzz -DUPDT_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j "$jobs" >/dev/null

targets=()
for source in fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$source" .cpp)")
done

# Each run gets a scratch folder: the corpus copy it may grow, the kept
# crashing inputs and its log.
runs=build-fuzz/runs
rm -rf "$runs"
mkdir -p "$runs"

run_target() {
  local target=$1 dir="$runs/$1" name=${1%_fuzz}
  mkdir -p "$dir/corpus" "$dir/artifacts"
  if [ -d "fuzz/corpus/$name" ]; then
    cp -r "fuzz/corpus/$name/." "$dir/corpus/"
  fi
  local status=0
  # A hang of 10 s or 2 GiB of memory is a finding as much as a crash.
  (cd "$dir" && exec "$root/build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=artifacts/ corpus) \
    >"$dir/log" 2>&1 || status=$?
  echo "$status" >"$dir/status"
}

# The targets are independent: as many at a time as there are cores.
start=$(date +%s)
running=0
for target in "${targets[@]}"; do
  run_target "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true
elapsed=$(( $(date +%s) - start ))

crashed=0
printf '%-28s %14s %8s  %s\n' target executions crashes artifact
for target in "${targets[@]}"; do
  dir="$runs/$target"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  artifact=$(find "$dir/artifacts" -type f | head -1)
  status=$(cat "$dir/status" 2>/dev/null || echo "not run")
  crash=0
  if [ "$status" != 0 ] || [ -n "$artifact" ]; then
    crash=1
    crashed=$((crashed + 1))
    [ -n "$artifact" ] || artifact="(none kept; exit $status, see $dir/log)"
  fi
  printf '%-28s %14s %8s  %s\n' "$target" "${execs:-?}" "$crash" "${artifact:--}"
done
echo "fuzzing: ${#targets[@]} targets, ${seconds} s each, ${elapsed} s in all, $crashed crashed"
if [ "$crashed" -gt 0 ]; then
  for target in "${targets[@]}"; do
    if [ "$(cat "$runs/$target/status" 2>/dev/null)" != 0 ]; then
      echo "--- $target"
      grep -E "ERROR|SUMMARY|expectation failed|runtime error|Test unit written|==[0-9]+==" \
        "$runs/$target/log" | head -20 || true
    fi
  done
  exit 1
fi
