#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks it: the files it
# must hold, the ones it must not (the rig's gadget server), a udev rule that
# matches USB disks only, and lintian without errors.
set -euo pipefail
cd "$(dirname "$0")/.."

deb=$(bash scripts/package.sh | tail -n1)
echo "check-package: $deb"
contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
status=0
for path in \
  ./usr/bin/kvx-mp \
  ./usr/bin/kvx-station \
  ./usr/share/kvx-station/Lang/English.lng \
  ./usr/share/kvx-station/Lang/ChineseSimplified.lng \
  ./usr/share/kvx-station/Lang/ChineseTraditional.lng \
  ./usr/share/man/man1/kvx-mp.1.gz \
  ./usr/share/man/man1/kvx-station.1.gz \
  ./usr/share/applications/kvx-station.desktop \
  ./usr/lib/udev/rules.d/60-kvx-station.rules \
  ./usr/share/doc/kvx-station/copyright; do
  if ! grep -qxF "$path" <<<"$contents"; then
    echo "check-package: missing $path" >&2
    status=1
  fi
done
if grep -q 'kvx-usb-gadget' <<<"$contents"; then
  echo "check-package: the rig's kvx-usb-gadget is in the package" >&2
  status=1
fi
# The postinst creates the group the udev rule names.
control=$(mktemp -d)
trap 'rm -rf "$control"' EXIT
dpkg-deb -e "$deb" "$control"
grep -q 'addgroup --system kvx' "$control/postinst" || { echo "check-package: postinst makes no group kvx" >&2; status=1; }
# Every assignment of the rule sits behind the USB mass-storage match.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/udev/rules.d/60-kvx-station.rules >"$control/rule"
if grep -v '^#' "$control/rule" | grep 'GROUP=' | grep -qv 'DRIVERS=="usb-storage|uas"'; then
  echo "check-package: a GROUP= assignment of the udev rule is not limited to USB disks" >&2
  status=1
fi
command -v lintian >/dev/null || { echo "check-package: lintian is missing (scripts/install-deps.sh --test)" >&2; exit 1; }
lintian --fail-on error "$deb" || status=1
exit "$status"
