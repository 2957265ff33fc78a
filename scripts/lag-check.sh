#!/usr/bin/env bash
# The window's longest stall during a 64-port production on the simulator:
# runs kvx-station under Xvfb with its lag log, presses Space (Start All) once
# the disks have been found, lets the production run, then prints the longest
# time the window's event loop was held and the longest port poll, with the
# machine's load.
#   scripts/lag-check.sh [BUILD_DIR] [PORTS] [SECONDS]   (build, 64, 15)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
ports="${2:-64}"
seconds="${3:-15}"
station="$build/kvx-station"
[[ -x "$station" ]] || { echo "lag-check.sh: $station not built (ninja -C $build kvx-station)" >&2; exit 1; }
for tool in xvfb-run xdotool; do
  command -v "$tool" >/dev/null || { echo "lag-check.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
log="$work/lag.log"
cat >"$work/run.sh" <<INNER
#!/usr/bin/env bash
set -u
"$station" --home "$work/home" --sim "$ports" --lag-log "$log" &
pid=\$!
# The window, then a few seconds for the enumeration thread to identify the disks.
xdotool search --sync --name "KVX7350" >/dev/null
sleep 3
wid=\$(xdotool search --name "KVX7350" | head -1)
xdotool windowfocus --sync "\$wid" key space
sleep "$seconds"
kill \$pid
wait \$pid 2>/dev/null
exit 0
INNER
chmod +x "$work/run.sh"
# A station folder with the station's files (language files), so that no
# start-up notice waits for the operator.
mkdir -p "$work/home"
cp -r share/. "$work/home/"
echo "lag-check: $ports ports, $seconds s of production; $(uptime | sed 's/.*load/load/') before"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" "$work/run.sh"
[[ -s "$log" ]] || { echo "lag-check.sh: the lag log is empty" >&2; exit 1; }
# LAG_CHECK_LOG=FILE keeps the whole log.
if [[ -n "${LAG_CHECK_LOG:-}" ]]; then cp "$log" "$LAG_CHECK_LOG"; fi
awk '{ for (i = 2; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
       if (v["held_ms"] > held) { held = v["held_ms"]; at = $1 }
       if (v["poll_ms"] > poll) poll = v["poll_ms"]; ++n }
     END { printf "lag-check: %d seconds logged; longest stall of the event loop %.1f ms (at %.0f s); longest poll %.1f ms\n", n, held, at, poll }' "$log"
echo "lag-check: $(uptime | sed 's/.*load/load/') after"
