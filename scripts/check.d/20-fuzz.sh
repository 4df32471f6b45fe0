#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/NAME_fuzz.cc, listed in fuzz/CMakeLists.txt) with clang++
# in "$BUILD_DIR-fuzz" (BUILD_DIR defaults to build: the project configured with TARNWICK_FUZZ)
# and runs each for a bounded time on a scratch copy of its seed corpus (fuzz/corpus/NAME/), so
# that the committed corpus never grows here, with its dictionary (fuzz/NAME.dict) when it has
# one. Any crash, leak, sanitizer report or time-out fails.
set -euo pipefail
cd "$(dirname "$0")/../.."

# Seconds per target: FUZZ_SECONDS_<NAME> in the environment overrides this table, and
# FUZZ_SECONDS sets the default for targets that are not in it.
default_seconds=${FUZZ_SECONDS:-60}
: "${FUZZ_SECONDS_wire:=60}"
: "${FUZZ_SECONDS_relay:=120}"
# The parsers of a line or a word: small inputs, hundreds of thousands of runs a second.
: "${FUZZ_SECONDS_address:=30}"
: "${FUZZ_SECONDS_trust:=30}"
: "${FUZZ_SECONDS_audit:=30}"
: "${FUZZ_SECONDS_key_file:=30}"

# The longest input per target (libFuzzer's -max_len): FUZZ_MAX_LEN_<NAME> overrides this table;
# a target not in it gets libFuzzer's own choice (4096 bytes, or its largest seed). The relay's
# inputs describe frames larger than its buffer in a few bytes each (fuzz/compact_frames.h),
# so that room for a few of them and ordinary traffic around them is enough.
: "${FUZZ_MAX_LEN_relay:=8192}"

build="${BUILD_DIR:-build}-fuzz"
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_FUZZ=ON -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF -DTARNWICK_TOOLS=OFF -DTARNWICK_WERROR=ON >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

shopt -s nullglob
sources=(fuzz/*_fuzz.cc)
if [ ${#sources[@]} -eq 0 ]; then
  echo "no fuzz targets found" >&2
  exit 1
fi
targets=()
for source in "${sources[@]}"; do
  targets+=("$(basename "$source" .cc)")
done
# Only the fuzz programs: a fuzz source that fuzz/CMakeLists.txt does not list is no target,
# and the build fails.
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

for source in "${sources[@]}"; do
  target=$(basename "$source" .cc)
  name=${target%_fuzz}
  var="FUZZ_SECONDS_${name//[^A-Za-z0-9_]/_}"
  seconds=${!var:-$default_seconds}
  max_len_var="FUZZ_MAX_LEN_${name//[^A-Za-z0-9_]/_}"
  limits=()
  if [ -n "${!max_len_var:-}" ]; then
    limits=(-max_len="${!max_len_var}")
  fi
  if [ -f "fuzz/$name.dict" ]; then
    limits+=(-dict="fuzz/$name.dict")
  fi

  corpus="$scratch/$name/corpus"
  artifacts="$scratch/$name/artifacts"
  mkdir -p "$corpus" "$artifacts"
  seeds=0
  if [ -d "fuzz/corpus/$name" ]; then
    cp -R "fuzz/corpus/$name/." "$corpus/"
    seeds=$(find "$corpus" -type f | wc -l)
  fi

  echo "-- $target: ${seconds} s from $seeds seed inputs${limits[*]:+ (${limits[*]})}"
  log="$scratch/$name/log"
  status=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 "${limits[@]}" \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || status=$?

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  files=$(find "$corpus" -type f | wc -l)
  bytes=$(find "$corpus" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  echo "   executions: ${runs:-unknown}; corpus: $files inputs, $bytes bytes (from $seeds seeds)"

  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$artifacts")" ]; then
    echo "   $target FAILED (status $status); the end of its log:" >&2
    tail -n 60 "$log" >&2
    for artifact in "$artifacts"/*; do
      [ -e "$artifact" ] || continue
      echo "   artifact $(basename "$artifact"):" >&2
      od -A d -t x1 "$artifact" | head -n 20 >&2
    done
    exit 1
  fi
done
echo "-- every fuzz target ran clean"
