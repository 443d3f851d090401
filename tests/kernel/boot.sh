#!/bin/sh
# Boots Debian's kernel (linux-image-amd64) in QEMU with software emulation and an ISA parallel
# port at 0x378, from an initramfs of busybox, the parport modules, a static qorp and the
# holder, and runs init.sh there.
# Usage: boot.sh CPUS DIR QORP HOLDER DATADIR; leaves DIR/console.txt and DIR/trace.txt.
# Exit status 77: QEMU or the kernel is not there to run at all.
set -eu
cpus=$1 dir=$2 qorp=$3 holder=$4 data=$5
here=$(dirname "$0")

kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1 || true)
if ! command -v qemu-system-x86_64 >/dev/null 2>&1 || [ -z "$kernel" ] || [ ! -x /bin/busybox ]; then
    echo "no qemu-system-x86_64, kernel image in /boot or busybox (tools/setup-deps test installs them)"
    exit 77
fi
version=${kernel#/boot/vmlinuz-}
modules=/lib/modules/$version/kernel/drivers

rm -rf "$dir/root"
mkdir -p "$dir/root/bin" "$dir/root/modules"
cp /bin/busybox "$dir/root/bin/busybox"
ln -s busybox "$dir/root/bin/sh"
for module in parport/parport parport/parport_pc char/ppdev; do
    name=$(basename "$module")
    if [ -f "$modules/$module.ko" ]; then
        cp "$modules/$module.ko" "$dir/root/modules/$name.ko"
    elif [ -f "$modules/$module.ko.xz" ]; then
        xz -dc "$modules/$module.ko.xz" >"$dir/root/modules/$name.ko"
    else
        echo "no module $module for kernel $version"
        exit 1
    fi
done
cp "$qorp" "$dir/root/qorp"
cp "$holder" "$dir/root/holder"
cp "$data"/*.cfg "$dir/root/"
cp "$here/init.sh" "$dir/root/init"
(cd "$dir/root" && find . | cpio -o -H newc --quiet) >"$dir/initrd.cpio"

rm -f "$dir/console.txt" "$dir/trace.txt"
timeout 150 qemu-system-x86_64 -accel tcg -nodefaults -no-reboot -display none -m 256 \
    -smp "$cpus" -kernel "$kernel" -initrd "$dir/initrd.cpio" \
    -append "console=ttyS0 loglevel=4 panic=-1" -serial "file:$dir/console.txt" \
    -chardev null,id=lpt -device isa-parallel,chardev=lpt,iobase=0x378,irq=7 \
    -trace 'parallel_ioport_*' -D "$dir/trace.txt" || {
    echo "qemu ended with status $?"
    exit 1
}
