#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks it: the files it
# must hold, the ones it must not (the rig's gadget server), a udev rule that
# opens only the station's USB disks (by vendor:product id), and lintian
# without errors.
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
# The rule opens only the station's disks: below the USB mass-storage guard,
# one GROUP= line per vendor:product id, exactly the demo settings' id and the
# blank controller's; it is the output of the kvx-mp that was built.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/udev/rules.d/60-kvx-station.rules >"$control/rule"
rule_lines=$(grep -v '^[[:space:]]*#' "$control/rule")
if grep 'GROUP=' <<<"$rule_lines" | grep -qvE '^SUBSYSTEMS=="usb", ATTRS\{idVendor\}=="[0-9a-f]{4}", ATTRS\{idProduct\}=="[0-9a-f]{4}", GROUP="kvx", MODE="0660"$'; then
  echo "check-package: a GROUP= line of the udev rule names no vendor and product id" >&2
  status=1
fi
granted=$(grep 'GROUP=' <<<"$rule_lines" | sed -E 's/.*idVendor\}=="([0-9a-f]{4})".*idProduct\}=="([0-9a-f]{4})".*/\1:\2/' | sort | tr '\n' ' ')
if [ "$granted" != "1234:5678 1d6b:0104 " ]; then
  echo "check-package: the udev rule grants the group '$granted', not the demo settings' 1234:5678 and the blank controller's 1d6b:0104" >&2
  status=1
fi
if ! grep -qxF 'SUBSYSTEMS=="usb", DRIVERS=="usb-storage|uas", GOTO="kvx_station_usb_disk"' <<<"$rule_lines"; then
  echo "check-package: the udev rule has no USB mass-storage guard" >&2
  status=1
fi
rule_home=$(mktemp -d)
if ! build/kvx-mp --home "$rule_home" --sim 1 udev-rule 2>/dev/null | cmp -s - "$control/rule"; then
  echo "check-package: the packaged udev rule is not what build/kvx-mp udev-rule prints" >&2
  status=1
fi
rm -rf "$rule_home"
command -v lintian >/dev/null || { echo "check-package: lintian is missing (scripts/install-deps.sh --test)" >&2; exit 1; }
lintian --fail-on error "$deb" || status=1
exit "$status"
