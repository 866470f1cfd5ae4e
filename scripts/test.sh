#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite through CTest.
#   scripts/test.sh             release build (benchmarks compiled, allocation-counting tests run)
#   scripts/test.sh --sanitize  a second build tree with AddressSanitizer and UBSan
#   scripts/test.sh --clang     a third build tree compiled with clang (release)
# JOBS sets the parallel build and test jobs (default: all processors).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=${JOBS:-$(nproc)}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
if [ "${1:-}" = "--sanitize" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELOTONE_SANITIZE=ON \
    -DVELOTONE_WERROR=$werror -DVELOTONE_BUILD_TOOLS=OFF >/dev/null
  cmake --build build-asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 300 -E install_consumers
elif [ "${1:-}" = "--clang" ]; then
  CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELOTONE_WERROR=$werror -DVELOTONE_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build build-clang -j "$jobs"
  ctest --test-dir build-clang -j "$jobs" --output-on-failure --timeout 120
else
  cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELOTONE_WERROR=$werror \
    -DVELOTONE_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build build-test -j "$jobs"
  ctest --test-dir build-test -j "$jobs" --output-on-failure --timeout 120
  # The Python package as a user installs it, into a venv in the build tree, reusing the library
  # just built; the tests compare with the tool of the same tree.
  /usr/bin/python3 -m venv --clear --system-site-packages build-test/python-venv
  VELOTONE_BUILD_DIR="$PWD/build-test" build-test/python-venv/bin/pip install -q --no-index \
    --no-deps --disable-pip-version-check --no-build-isolation ./python
  (cd build-test && VELOTONE_CLI="$PWD/velotone" python-venv/bin/python -m pytest -q \
    -p no:cacheprovider ../python/tests)
fi
