#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when any is
# missing. Needs root (or sudo) only when something has to be installed.
set -euo pipefail

missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v make >/dev/null 2>&1 || missing+=(make)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
[ -f /usr/include/CLI/CLI.hpp ] || missing+=(libcli11-dev)
[ -f /usr/include/pugixml.hpp ] || missing+=(libpugixml-dev)
[ -f /usr/include/gdal/ogr_api.h ] || missing+=(libgdal-dev)
command -v ogrinfo >/dev/null 2>&1 || missing+=(gdal-bin)
[ -f /usr/include/proj.h ] || missing+=(libproj-dev)
[ -f /usr/include/gmt/gmt.h ] || missing+=(libgmt-dev)
command -v gmt >/dev/null 2>&1 || missing+=(gmt)
[ -f /usr/include/GeographicLib/TransverseMercator.hpp ] || missing+=(libgeographiclib-dev)
[ -f /usr/include/eigen3/Eigen/SVD ] || missing+=(libeigen3-dev)
[ -f /usr/include/boost/math/special_functions/gamma.hpp ] || missing+=(libboost-dev)
[ -f /usr/include/oneapi/tbb.h ] || missing+=(libtbb-dev)
command -v clang >/dev/null 2>&1 || missing+=(clang)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || missing+=(libclang-rt-14-dev)
command -v chromium >/dev/null 2>&1 || missing+=(chromium)
command -v help2man >/dev/null 2>&1 || missing+=(help2man)
[ -f /usr/include/httplib.h ] || missing+=(libcpp-httplib-dev)
command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
# A one-node batch engine for the tiled-run tests.
[ -x /usr/sbin/slurmctld ] || missing+=(slurmctld)
[ -x /usr/sbin/slurmd ] || missing+=(slurmd)
command -v sbatch >/dev/null 2>&1 || missing+=(slurm-client)
[ -x /usr/sbin/munged ] || missing+=(munge)
# The Python module and its tests, against Debian's own interpreter.
[ -f /usr/include/pybind11/pybind11.h ] || missing+=(pybind11-dev)
ls /usr/include/python3*/Python.h >/dev/null 2>&1 || missing+=(python3-dev)
[ -f /usr/lib/python3/dist-packages/numpy/__init__.py ] || missing+=(python3-numpy)
[ -f /usr/lib/python3/dist-packages/pytest/__init__.py ] || missing+=(python3-pytest)

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
