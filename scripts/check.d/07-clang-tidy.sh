#!/usr/bin/env bash
# clang-tidy (Debian 12's clang-tidy-14, the project's .clang-tidy) over the sources of src/,
# both programs and every library they link, in a build of their own ("$BUILD_DIR-tidy";
# BUILD_DIR defaults to build) configured with TARNWICK_CLANG_TIDY: each file is checked as it
# is compiled, and any warning of clang-tidy's, as any of the compiler's, fails the build.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}-tidy
command -v clang-tidy-14 >/dev/null || {
  echo "clang-tidy-14 is not installed (scripts/install-deps --all installs it)" >&2
  exit 1
}
echo "-- $(clang-tidy-14 --version | sed -n 's/.*LLVM version /clang-tidy /p') over src/ ($build)"
# Without the tests, tools and benchmarks every target of the build is a program of src/ or
# what it links (and the manual pages): one build of all of them, in parallel, where the
# targets named one by one would be made one after the other. The libraries of src/ need not
# wait for those they link (CMAKE_OPTIMIZE_DEPENDENCIES): the longest file takes ten seconds.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_CLANG_TIDY=ON \
  -DTARNWICK_WERROR=ON -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF -DTARNWICK_TOOLS=OFF \
  -DCMAKE_OPTIMIZE_DEPENDENCIES=ON >/dev/null
start=$(date +%s)
cmake --build "$build" -j "$(nproc)" >/dev/null
echo "   quiet, in $(($(date +%s) - start)) s"
