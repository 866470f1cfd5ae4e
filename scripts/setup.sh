#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and benchmarks with.
set -euo pipefail
packages=(
  build-essential clang clang-format cmake ninja-build pkg-config
  libsndfile1-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsoundtouch-dev libsoxr-dev libebur128-dev libswresample-dev libavutil-dev
  # benchmark peers and the reference ReplayGain analyser used by a test
  libfftw3-dev libsamplerate0-dev librubberband-dev libavfilter-dev
  gstreamer1.0-tools gstreamer1.0-plugins-good
  # the tool's man page is written from its help
  help2man
  # the LV2 bundle, its test host, its metadata check and the end-to-end run
  lv2-dev liblilv-dev lilv-utils sordi lv2file jalv sox
  # the Python package (python/): built with Debian's Python, tested with pytest and Dask
  python3 python3-dev python3-venv python3-pip python3-setuptools python3-wheel python3-pybind11
  pybind11-dev python3-numpy python3-soundfile python3-pytest python3-dask python3-distributed
  # libFuzzer builds of the fuzz targets (tests/fuzz)
  libclang-rt-14-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
