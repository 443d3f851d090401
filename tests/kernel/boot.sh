#!/bin/sh
# Boots Debian's kernel in QEMU with software emulation and two ISA parallel ports (0x378 and
# 0x278), from an initramfs of busybox, the parport modules, a static qorp, the holder and the bus
# exerciser, and runs init.sh there. The kernel and modules come from the package file (tools/guest-kernel),
# never from this machine's own /boot or /lib/modules.
# Usage: boot.sh CPUS DIR QORP HOLDER EXERCISER DATADIR [GUEST-ARGS...]; leaves DIR/console.txt and
# DIR/trace.txt. GUEST-ARGS go on the kernel's command line for init.sh (qorp.soak=MS,REPS).
# Exit status 77: QEMU or the kernel is not there to run at all.
set -eu
cpus=$1 dir=$2 qorp=$3 holder=$4 exerciser=$5 data=$6
shift 6
here=$(dirname "$0")

if ! command -v qemu-system-x86_64 >/dev/null 2>&1 || [ ! -x /bin/busybox ]; then
    echo "no qemu-system-x86_64 or busybox (tools/setup-deps test installs them)"
    exit 77
fi
kernel_dir=$("$here/../../tools/guest-kernel" 2>&1) || {
    echo "$kernel_dir"
    exit 77
}

rm -rf "$dir/root"
mkdir -p "$dir/root/bin" "$dir/root/modules"
cp /bin/busybox "$dir/root/bin/busybox"
ln -s busybox "$dir/root/bin/sh"
cp "$kernel_dir"/modules/*.ko "$dir/root/modules/"
cp "$qorp" "$dir/root/qorp"
cp "$holder" "$dir/root/holder"
cp "$exerciser" "$dir/root/exerciser"
cp "$data"/*.cfg "$dir/root/"
cp "$here/init.sh" "$dir/root/init"
(cd "$dir/root" && find . | cpio -o -H newc --quiet) >"$dir/initrd.cpio"

rm -f "$dir/console.txt" "$dir/trace.txt"
timeout "${QORP_GUEST_TIMEOUT:-240}" qemu-system-x86_64 -accel tcg -nodefaults -no-reboot \
    -display none -m 256 -smp "$cpus" -kernel "$kernel_dir/vmlinuz" -initrd "$dir/initrd.cpio" \
    -append "console=ttyS0 loglevel=4 panic=-1 $*" -serial "file:$dir/console.txt" \
    -chardev null,id=lpt1 -device isa-parallel,chardev=lpt1,iobase=0x378,irq=7 \
    -chardev null,id=lpt2 -device isa-parallel,chardev=lpt2,iobase=0x278,irq=5 \
    -trace 'parallel_ioport_*' -D "$dir/trace.txt" || {
    echo "qemu ended with status $? (a frozen guest runs into the time-out)"
    exit 1
}
