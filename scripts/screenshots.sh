#!/usr/bin/env bash
# Screenshots of the desktop station under Xvfb (a 1600x1000 screen) during a
# production on 24 simulated disks (the runtime, production sequence and
# window of `kvx-station --sim 24`): in English, with LANG=zh_CN.UTF-8 and
# with LANG=zh_TW.UTF-8. One disk is pulled mid-job, one fails its table
# writes, one port is stopped.
#   scripts/screenshots.sh [OUTDIR]      (default: build/screenshots)
# Each run saves <lang>-production.png (jobs running), <lang>-finished.png
# (failed ports with their reasons, the removed disk, the yield panel),
# <lang>-overview.png (all 64 ports), <lang>-large.png (the window at
# 1600x1000) and <lang>-settings-<page>.png, one for each settings page
# (TabSheet1, ..., Debug, BadView, ...) at the window's start size.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build/screenshots}"
shots=build/tests/ui/kvx-station-shots
if [[ ! -x "$shots" ]]; then
  cmake -S . -B build -G Ninja -DKVX_WERROR=ON >/dev/null
  ninja -C build -j2 kvx-station-shots
fi
command -v xvfb-run >/dev/null || { echo "screenshots.sh: xvfb-run is missing (apt-get install xvfb xauth)" >&2; exit 1; }
mkdir -p "$out"
run() {
  local lang="$1" prefix="$2"
  LANG="$lang" LC_ALL= LC_MESSAGES= QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1600x1000x24" "$shots" --ports 24 --shots "$out" --prefix "$prefix"
}
run C.UTF-8 en
run zh_CN.UTF-8 zh_CN
run zh_TW.UTF-8 zh_TW
ls -l "$out"/*.png
