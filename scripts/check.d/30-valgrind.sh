#!/usr/bin/env bash
# Runs the end-to-end tests once more with the filter (and tarnwick-keys) under valgrind memcheck:
# tests/support puts TARNWICK_WRAPPER before their command lines. A memory error or a leak makes
# the filter's exit status 99, which the tests see, and leaves a report in the log directory,
# which fails this step even where a test does not look at the status. Tests that fail in the
# parallel run are run once more one at a time, as valgrind's slowness on a loaded machine can
# outlast a test's waits; a report fails the step regardless.
# Left out: the address-space limit tests (the limit would bind valgrind itself), and the key
# update flood to a server that never reads (thousands of rounds until the filter's cap is
# reached, which valgrind's slowness stretches past any test's deadline).
# The filter is built here without its sandbox (TARNWICK_SANDBOX=OFF) in a tree of its own:
# valgrind does not know the seccomp call, and would need calls of its own that the sandbox
# denies. The sandbox's own tests skip themselves in that build.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}-valgrind
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANDBOX=OFF -DTARNWICK_BENCH=OFF -DTARNWICK_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
export TARNWICK_WRAPPER="valgrind --quiet --error-exitcode=99 --leak-check=full \
--show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
--log-file=$logs/memcheck.%p.log"

left_out='LengthWordBeyondMemory|KeyUpdateFloodToAServerThatNeverReads'
status=0
if ! bash scripts/test-skips ctest "$build" -R 'E2e' -E "$left_out" -j "$(nproc)" --timeout 300; then
  echo "-- running the failed tests again, one at a time"
  ctest --test-dir "$build" --rerun-failed --timeout 300 --output-on-failure || status=$?
fi

runs=$(find "$logs" -type f | wc -l)
# Debian 12's valgrind does not know pidfd_open (syscall 434) and says so in the log; the
# filter then looks for its rsh: command with waitpid. That warning alone is no report.
unknown_pidfd_open='^--[0-9]+-- (WARNING: unhandled amd64-linux syscall: 434|You may be able to write your own handler\.|Read the file README_MISSING_SYSCALL_OR_IOCTL\.|Nevertheless we consider this a bug\.  Please report|it at http://valgrind\.org/support/bug_reports\.html\.)$'
reports=()
while IFS= read -r log; do
  if grep -Evq "$unknown_pidfd_open" "$log"; then
    reports+=("$log")
  fi
done < <(find "$logs" -type f -size +0c | sort)
echo "-- valgrind memcheck: $runs filter runs, ${#reports[@]} with a report"
if [ "$runs" -eq 0 ]; then
  echo "   no filter ran under valgrind" >&2
  exit 1
fi
if [ "${#reports[@]}" -ne 0 ]; then
  for report in "${reports[@]:0:5}"; do
    echo "   $(basename "$report"):" >&2
    head -n 40 "$report" >&2
  done
  exit 1
fi
exit "$status"
