#pragma once
// The station's own program, kvx-mp, in the guest against gadget disks that
// kvx-usb-gadget serves from the simulator:
//
//   kvx-rig-guest station --phase healthy --disks N --kvx-mp EXE --home DIR
//                 --log-dir DIR --ready FILE --mount-root DIR [--fsck EXE]
//   kvx-rig-guest station --phase faults  --disks N --kvx-mp EXE --home DIR
//                 --log-dir DIR --ready FILE --unplug-disk D --hang-disk D
//                 --hang-opcode OP --hang-timeout S --unplug-after CBWS
//
// healthy: `kvx-mp ports` lists every gadget disk on its port and no other
// disk; `kvx-mp produce` ends with result 0 on every port and leaves the
// other disks' bytes alone; after a re-plug the produced disk's FAT volume
// passes fsck.fat and mounts with the kernel's vfat driver, where the
// station's mount lookup finds it; the station's hot-plug source hears the
// unplug and the plug. It writes the number of commands one production sent
// to disk D in <log-dir>/production-cbws.<D>, for the faults phase.
//
// faults: one production on every disk, where disk --unplug-disk is unbound
// once its wire log holds --unplug-after CBWs and disk --hang-disk never
// answers opcode --hang-opcode (a fault of the simulation profile). Those two
// ports end red, the unplugged one soon after the unplug and the silent one
// after the command's SG_IO timeout (--hang-timeout s); every other port ends
// with result 0.
//
//   kvx-rig-guest station --phase operator --disks N --kvx-mp EXE --home DIR
//                 --log-dir DIR --ready FILE --mount-root DIR [--fsck EXE]
//                 --as-user UID:GID:STATION_GID
//
// operator: udevd runs with the packaged rule. Every node of a gadget disk is
// the station group's (mode 0660) and no node of a disk that is not on USB
// is; `kvx-mp produce`, run as UID (a member of STATION_GID, without root),
// ends with result 0 on every gadget disk and copies its folder, and the
// volume checks of the healthy phase pass after a re-plug; then `kvx-mp
// produce --watch` as UID produces the disks plugged one after another once
// each, produces a re-plugged socket's disk again and no disk left in place,
// and ends on Ctrl+C with the yield.
//
//   kvx-rig-guest station --phase many --disks N --kvx-mp EXE --home DIR
//                 --log-dir DIR --ready FILE --mount-root DIR --fsck EXE
//                 --as-user UID:GID:STATION_GID
//   kvx-rig-guest station --phase many-faults --disks N --kvx-mp EXE --home DIR
//                 --log-dir DIR --ready FILE --as-user UID:GID:STATION_GID
//                 --unplug-disk D --unplug-after CBWS [--waves W]
//
// many: the line full (up to 32 gadget disks on one dummy_hcd). `kvx-mp
// ports` finds every disk in its slot and the node rights are the operator's;
// one `kvx-mp produce --json` as UID produces them all at once (result 0
// each, the other disks' bytes kept); after every gadget is unbound and bound
// again each volume passes fsck.fat -n and holds the folder copy.
// many-faults: fresh disks, one production as UID in which disk D is unbound
// once its wire log holds CBWS commands: its port ends red naming the disk's
// removal, every other one blue with result 0. With --waves W, `kvx-mp
// produce --watch` as UID then produces every disk exactly once while they
// are plugged W at a time.
// Both print "RIG NOTE measure: ..." lines with the wall times.
//
// Output as the transport checks: RIG PASS/FAIL/NOTE lines, then
// "RIG END station-<phase> pass=<n> fail=<n>".

namespace kvx::rig {

int RunStationChecks(int argc, char** argv);

}  // namespace kvx::rig
