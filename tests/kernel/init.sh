#!/bin/sh
# The guest's /init: every case against the real kernel's parport, parport_pc and ppdev, each
# checked here (exit status, what qorp said, devices/active, the kernel log); the host checks
# that the guest got to the end, and compares QEMU's trace of the port between the marks.
/bin/busybox --install -s /bin
export PATH=/bin
mkdir -p /proc /sys /dev /tmp
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
ACTIVE=/proc/sys/dev/parport/parport0/devices/active
ELSEWHERE="; -p chooses another port (1, 2, 3 or an address such as 0xD010); QORP_SIM=mega8 makes a dry run on the virtual board"
# The loopback value in the no-board line follows QEMU's status lines, which differ run to run.
NO_BOARD="error: no board answers on port"
NO_DEVICE="error: can't use port 1 (0x378): can't open \`/dev/parport0': No such file or directory (no parallel port there, or its kernel modules are not loaded: \`sudo modprobe parport_pc ppdev')$ELSEWHERE"
BUSY="error: can't use port 1 (0x378): can't claim \`/dev/parport0': the port is busy (held by \`ppdev0')$ELSEWHERE"

now() { # milliseconds since boot
    read -r up _ </proc/uptime
    echo $((${up%.*} * 1000 + 1${up#*.} * 10 - 1000))
}
fail() {
    echo "FAIL $case: $*"
}
expect() { # what, then a command that must succeed
    what=$1
    shift
    "$@" || fail "$what"
}
kernel_log_clean() {
    dmesg -c >/tmp/log
    sed 's/^/  k /' /tmp/log
    expect "kernel log without WARNING, BUG or Call Trace" sh -c '! grep -qE "WARNING|BUG|Call Trace" /tmp/log'
}
active_none() {
    expect "devices/active back to none (it reads $(cat $ACTIVE))" grep -qx none $ACTIVE
}
# CASE STATUS COMMAND...: runs COMMAND with its messages in /tmp/err.
run() {
    case=$1
    want=$2
    shift 2
    start=$(now)
    "$@" 2>/tmp/err >/tmp/out
    status=$?
    ms=$(($(now) - start))
    echo "case $case status $status ms $ms"
    sed 's/^/  | /' /tmp/err /tmp/out
    expect "exit status $want" [ "$status" = "$want" ]
}
program_time() { # qorp's own time, as the holder that ran it says
    ms=$(sed -n 's/^program ms //p' /tmp/out)
    echo "case $case: qorp ran $ms ms"
}
said() {
    expect "said: $1" grep -qxF "$1" /tmp/err
}
said_no_board() { # the no-board line, whatever the loopback read
    expect "said: $NO_BOARD ..." grep -q "^$NO_BOARD .* (loopback 0x[0-9A-F][0-9A-F]); check the cable and that the board's supply is on;" /tmp/err
}
not_said() {
    expect "did not say: $1" sh -c "! grep -qF \"\$1\" /tmp/err" - "$1"
}
# The lower bounds are what the design waits for; the upper ones only catch a run that hung, since
# a guest under software emulation on a loaded machine runs several times slower, and the
# messages already tell the outcomes apart.
took() { # MIN MAX milliseconds
    expect "took $1 to $2 ms" [ "$ms" -ge "$1" -a "$ms" -le "$2" ]
}
hold() { # MS [excl]: another program holds the port from now on
    /holder hold "$@" >/tmp/held &
    holder=$!
    while grep -qx none $ACTIVE; do sleep 0.01; done
}

insmod /modules/parport.ko
insmod /modules/parport_pc.ko
insmod /modules/ppdev.ko
dmesg -c >/dev/null
P=/proc/sys/dev/parport/parport0
echo "port base-addr $(cat $P/base-addr | tr '\t' ' ') irq $(cat $P/irq) modes $(cat $P/modes)"

# The cases whose port accesses the host compares, each after a mark.
/holder mark
run plain 12 /qorp -r i -p 1 -d -d
said "port 1: using \`/dev/parport0', the kernel's port at 0x0378"
said_no_board
active_none
kernel_log_clean
# QEMU's status lines answer from a state of their own (ACK toggles as they are read), so the
# loopback checks that failed may differ from run to run: the rest must not.
grep -v "^board on " /tmp/err | sed 's/(loopback 0x[0-9A-F]*)/(loopback 0x..)/' >/tmp/first
/holder mark
run plain-again 12 /qorp -r i -p 1 -d -d
grep -v "^board on " /tmp/err | sed 's/(loopback 0x[0-9A-F]*)/(loopback 0x..)/' >/tmp/again
expect "the same messages as the first run" cmp -s /tmp/first /tmp/again
active_none
kernel_log_clean
/holder mark
run direct-0x378 12 /qorp -r i -p 0x378 -d -d
said "using the port registers at 0x0378-0x037a directly, extended control register none; holding /dev/parport0"
said_no_board
active_none
kernel_log_clean
/holder mark
run direct-0x278 12 /qorp -r i -p 0x278 -d -d
said "using the port registers at 0x0278-0x027a directly, extended control register none"
said_no_board
active_none
kernel_log_clean
/holder mark

hold 1500
run held-at-start 12 /qorp -r i -p 1
said "$BUSY"
took 900 8000
wait $holder
active_none
kernel_log_clean

hold 1500 excl
run held-exclusively-at-start 12 /qorp -r i -p 1
said "$BUSY"
took 900 8000
wait $holder
active_none
kernel_log_clean

# The holder claims right after qorp's look at devices/active, before qorp's claim.
for hold_ms in 300 3000; do
    run "claimed-after-the-look-$hold_ms" 12 /holder race $hold_ms /qorp -r i -p 1
    program_time
    if [ $hold_ms = 300 ]; then
        said_no_board
        not_said "busy"
        took 300 8000
    else
        said "$BUSY"
        not_said "no board answers"
        took 900 8000
    fi
    active_none
    kernel_log_clean
done

# Another program asleep in PPCLAIM while qorp holds the port holds ppdev's lock: qorp's next
# access waits until that claim gives up, and -d says so.
run stalled-by-a-blocked-claim 12 /holder stall 500 /qorp -r i -p 1 -d
program_time
expect "said that PPWDATA was stalled" grep -q "^\`/dev/parport0': PPWDATA took [0-9]* ms: the kernel stalled the port access" /tmp/err
said_no_board
took 450 8000
active_none
kernel_log_clean

rmmod ppdev
run ppdev-not-loaded 12 /qorp -r i -p 1
said "$NO_DEVICE"
not_said "no board answers"
kernel_log_clean
rmmod parport_pc
insmod /modules/ppdev.ko
run parport_pc-not-loaded 12 /qorp -r i -p 1
said "$NO_DEVICE"
not_said "no board answers"
kernel_log_clean

echo "guest done"
poweroff -f
