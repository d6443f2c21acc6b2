#!/usr/bin/env bash
# Builds encoderd with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test: unit tests, the platform-seam lint and the end-to-end tests.
set -eu
cd "$(dirname "$0")"
./tools/install_deps.sh test
build=build-test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DENCODERD_SANITIZE=ON >/dev/null
cmake --build "$build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
