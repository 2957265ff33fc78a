#!/usr/bin/env bash
# A QEMU for trying the rig's fall-back by hand: with KVM it starts and prints
# nothing (as a guest that hangs before the kernel's console comes up), on any
# other accelerator it is the real qemu-system-x86_64.
#   RIG_QEMU=tests/rig/qemu-kvm-hangs.sh RIG_ACCEL=kvm bash tests/rig/run-rig.sh build
for arg in "$@"; do
  [ "$arg" = kvm ] && exec sleep 100000
done
exec qemu-system-x86_64 "$@"
