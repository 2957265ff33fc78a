#!/usr/bin/env bash
# Builds the Debian package of the station: build/kvx-station_<version>_amd64.deb
# (kvx-mp, kvx-station, language files, man pages, desktop entry, udev rule).
set -euo pipefail
cd "$(dirname "$0")/.."

export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-$(command -v ccache || true)}"
cmake -S . -B build -G Ninja -DKVX_WERROR=ON >/dev/null
cmake --build build --target kvx-mp kvx-station kvx_station_files kvx_package_files
(cd build && cpack -G DEB -B "$PWD/cpack" >/dev/null)
deb=$(ls build/cpack/kvx-station_*_amd64.deb | head -n1)
mv -f "$deb" build/
echo "build/$(basename "$deb")"
