#!/bin/sh
# The guest's /init: every case against the real kernel's parport, parport_pc, ppdev and lp, each
# checked here (exit status, what qorp said, devices/active, the kernel log); the host checks
# that the guest got to the end, and checks QEMU's trace of the port between the marks against
# the board's rules. With qorp.soak=MS,REPS,LP_REPS on the kernel's command line the guest only
# repeats the claim taken for MS ms right after qorp's look, REPS times with nothing else on the
# port and REPS times beside lp, and the claim taken by lp's print job, LP_REPS times.
/bin/busybox --install -s /bin
export PATH=/bin
mkdir -p /proc /sys /dev /tmp
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
ELSEWHERE="; -p chooses another port (1, 2, 3 or an address such as 0xD010); QORP_SIM=mega8 makes a dry run on the virtual board"
NO_BOARD="error: no board answers on port"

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
# Every line the kernel logged since the last look is a complaint, unless the case expects it:
# $ALLOWED is an extended regular expression of such lines (the refused registrations of a claim
# raced on purpose, lp's greeting).
kernel_log_clean() {
    dmesg -c -r >/tmp/raw
    sed 's/^<[0-9]*>\[[ 0-9.]*\] //' /tmp/raw >/tmp/log
    sed 's/^/  k /' /tmp/log
    # Warnings and worse from anywhere, and every line of the parallel-port drivers.
    grep -E '^<[0-4]>|parport|ppdev|lp[0-9]' /tmp/raw | sed 's/^<[0-9]*>\[[ 0-9.]*\] //' |
        grep -vE "${ALLOWED:-^$}" >/tmp/complaints || true
    expect "the kernel complained: $(head -n 1 /tmp/complaints)" [ ! -s /tmp/complaints ]
}
REFUSED="^parport[0-9]: cannot grant exclusive access for device ppdev[0-9]$|^ppdev[0-9]: failed to register device!$|^parport[0-9]: no more devices allowed$"
# The kernel handing the port to a device whose claim was already given up.
HANDED="^parport[0-9]: ppdev[0-9] (already owner|forgot to release port)$"
active_none() {
    expect "devices/active back to none (it reads $(cat $ACTIVE))" grep -qx none $ACTIVE
}
# CASE STATUS COMMAND...: runs COMMAND with its messages in /tmp/err.
run() {
    case=$1
    want=$2
    shift 2
    echo "start $case" # where a guest that froze stopped
    start=$(now)
    "$@" 2>/tmp/err >/tmp/out
    status=$?
    ms=$(($(now) - start))
    echo "case $case status $status ms $ms"
    sed 's/^/  | /' /tmp/err /tmp/out
    expect "exit status $want" [ "$status" = "$want" ]
}
said() {
    expect "said: $1" grep -qxF "$1" /tmp/err
}
said_like() {
    expect "said: $1" grep -qE "$1" /tmp/err
}
said_no_board() { # the no-board line, whatever the loopback read
    said_like "^$NO_BOARD .* \(loopback 0x[0-9A-F][0-9A-F]\); check the cable and that the board's supply is on;"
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
# The claim taken by another program right after qorp's look, held MS ms: with nothing else on
# the port, qorp's exclusive registration is refused at once and never queues; beside lp, its
# shared claim queues and is cut short, and the time it stood on the wait list is printed. On a
# loaded machine the hold may end before qorp's claim runs at all: that race was missed, and
# says so (tools/kernel-soak counts them), since nothing was tested.
raced_claim() { # NAME MS BESIDE_LP
    ALLOWED=$REFUSED
    run "$1" 12 /holder race "$2" /qorp -r i -p 1 -d -d
    said_no_board
    not_said "busy"
    if [ "$3" = lp ]; then
        queued=$(sed -n 's/.*the claim stood \([0-9]*\) us on.*/\1/p' /tmp/err | head -n 1)
        closed=$(sed -n 's/.*took it off took \([0-9]*\) us$/\1/p' /tmp/err | head -n 1)
        # Under software emulation the time varies with the machine's load: it is reported (and
        # tools/kernel-soak collects it), while a handover it missed shows in the kernel's log.
        raced=0
        if [ -z "$queued" ]; then
            echo "case $1: the race was missed (the port was free at qorp's claim)"
        elif [ "$queued" -ge $(($2 * 1000)) ]; then
            # Cut short 20 us in and every 0.5 ms after, a claim that stood on the list for the
            # whole hold had its alarms run late by a guest the machine's load starved: the
            # holder's release then handed the queued device the port, the kernel's own race
            # beside another device, which nothing in user space closes (README, real hardware).
            # The handover's lines are allowed here, and the try counts as spoiled.
            ALLOWED="$REFUSED|$HANDED"
            echo "case $1: spoiled: queued $queued us (close $closed us), as long as the hold" \
                "of $2 ms: the guest ran qorp's alarm late"
        else
            raced=1
            echo "case $1: queued $queued us (close $closed us) against a hold of $2 ms"
        fi
        kernel_log_clean
    else
        not_said "taken by another program after the look"
        kernel_log_clean
        raced=1
        grep -q "cannot grant exclusive access" /tmp/log || {
            raced=0
            echo "case $1: the race was missed (the exclusive claim found the port free)"
        }
    fi
    active_none
    ALLOWED=
}

insmod /modules/parport.ko
insmod /modules/parport_pc.ko
insmod /modules/ppdev.ko
dmesg -c >/dev/null
# Which of the kernel's ports is at 0x378 follows the firmware's order. (The /proc file gives
# its text only to a read from its start, so it is read whole.)
for n in 0 1; do
    base=$(cut -f 1 /proc/sys/dev/parport/parport$n/base-addr)
    [ "$base" = 888 ] && N378=$n
    [ "$base" = 632 ] && N278=$n
done
DEV=/dev/parport$N378
export HOLDER_DEV=$DEV
ACTIVE=/proc/sys/dev/parport/parport$N378/devices/active
BUSY="error: can't use port 1 (0x378): can't claim \`$DEV': the port is busy (held by \`ppdev$N378')$ELSEWHERE"
for n in $N378 $N278; do
    P=/proc/sys/dev/parport/parport$n
    echo "port parport$n base-addr $(tr '\t' ' ' <$P/base-addr) irq $(cat $P/irq) modes $(cat $P/modes)"
done

soak=$(sed -n 's/.*qorp\.soak=\([0-9]*,[0-9]*,[0-9]*\).*/\1/p' /proc/cmdline)
if [ -n "$soak" ]; then
    hold_ms=${soak%%,*} reps=${soak#*,} lp_reps=${soak##*,}
    reps=${reps%,*}
    i=1
    while [ $i -le $reps ]; do
        raced_claim "soak-alone-$hold_ms-$i" "$hold_ms" alone
        i=$((i + 1))
    done
    echo "loading lp"
    insmod /modules/lp.ko
    dmesg -c >/dev/null
    echo "lp loaded"
    i=1
    while [ $i -le $reps ]; do
        raced_claim "soak-beside-lp-$hold_ms-$i" "$hold_ms" lp
        i=$((i + 1))
    done
    export LP_DEV=/dev/lp$N378
    ALLOWED="^lp[0-9] releasing parport$"
    i=1
    while [ $i -le $lp_reps ]; do
        run "soak-lp-prints-$i" 12 /holder race-lp 8 /qorp -r i -p 1 -d -d
        said_no_board
        active_none
        kernel_log_clean
        i=$((i + 1))
    done
    echo "guest done"
    poweroff -f
fi

# The cases whose port accesses the host checks, each after a mark.
/holder mark
run plain 12 /qorp -r i -p 1 -d -d
said "port 1: using \`$DEV', the kernel's port at 0x0378"
said "\`$DEV': claimed exclusively"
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
run second-port 12 /qorp -r i -p 2 -d -d
said "port 2: using \`/dev/parport$N278', the kernel's port at 0x0278"
said_no_board
kernel_log_clean
/holder mark
run direct-0x378 12 /qorp -r i -p 0x378 -d -d
said "using the port registers at 0x0378-0x037a directly, extended control register none; holding $DEV"
said_no_board
active_none
kernel_log_clean
/holder mark
run direct-0x278 12 /qorp -r i -p 0x278 -d -d
said "using the port registers at 0x0278-0x027a directly, extended control register none; holding /dev/parport$N278"
said_no_board
kernel_log_clean
# Register reads and writes, which qorp itself never gets to without a board, through each
# backend.
/holder mark
run bus-ppdev 0 /exerciser 1
active_none
kernel_log_clean
/holder mark
run bus-direct-0x378 0 /exerciser 0x378
active_none
kernel_log_clean
/holder mark

run direct-0x3bc 12 /qorp -r i -p 0x3bc -d -d
said "using the port registers at 0x03bc-0x03be directly, extended control register none"
said_no_board
kernel_log_clean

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

# Three tries, of which the machine's load may spoil some, but not all.
hits=0
for i in 1 2 3; do
    raced_claim "claimed-after-the-look-5-$i" 5 alone
    hits=$((hits + raced))
done
expect "one of the races alone was not missed" [ $hits -gt 0 ]
ALLOWED=$REFUSED
run claimed-after-the-look-3000 12 /holder race 3000 /qorp -r i -p 1
said "$BUSY"
not_said "no board answers"
took 900 8000
active_none
kernel_log_clean
ALLOWED=

# Signals while qorp waits for a port that another program holds.
for sig in 2 15; do
    hold 1500
    run "signal-$sig-while-held" 50 /holder signal-after 300 $sig /qorp -r i -p 1
    said_like "^error: interrupted by SIG(INT|TERM)"
    wait $holder
    active_none
    kernel_log_clean
done

# Two runs at once: each gets the port or says it is busy, and the port is free afterwards.
ALLOWED=$REFUSED
case=two-at-once
i=1
while [ $i -le 50 ]; do
    /qorp -r i -p 1 2>/tmp/a >/dev/null &
    a=$!
    /qorp -r i -p 1 2>/tmp/b >/dev/null
    sb=$?
    wait $a
    sa=$?
    for f in /tmp/a /tmp/b; do
        grep -qE "^$NO_BOARD |the port is busy \(held by \`ppdev$N378'\)" $f || fail "run $i: $(head -n 1 $f)"
    done
    [ "$sa" = 12 -a "$sb" = 12 ] || fail "run $i: exit status $sa and $sb"
    active_none
    i=$((i + 1))
done
echo "case two-at-once: 50 pairs"
kernel_log_clean
ALLOWED=

# Another program asleep in PPCLAIM (of the other port, which a third holds) holds ppdev's lock:
# qorp's next access waits until that claim gives up, and -d says so.
HOLDER_DEV=/dev/parport$N278 /holder hold 2000 >/tmp/held &
holder=$!
while grep -qx none /proc/sys/dev/parport/parport$N278/devices/active; do sleep 0.01; done
export STALL_DEV=/dev/parport$N278
run stalled-by-a-blocked-claim 12 /holder stall 500 /qorp -r i -p 1 -d
said_like "^\`$DEV': PPWDATA waited [0-9]+ ms in the kernel: another program waiting to claim a parallel port through ppdev held ppdev's lock$"
said_no_board
took 450 8000
unset STALL_DEV
wait $holder
active_none
kernel_log_clean

# Beside the printer driver: no exclusive claim, -d names lp, and the claim that another program
# takes after the look queues qorp only for moments.
insmod /modules/lp.ko
ALLOWED="^lp[0-9]: using parport[0-9] \(interrupt-driven\)\.$"
case=lp-loaded
kernel_log_clean
run lp-loaded 12 /qorp -r i -p 1 -d
said "\`$DEV': also registered on the port: \`lp'; the port can't be claimed exclusively, so it is claimed shared once nobody holds it"
said_no_board
active_none
kernel_log_clean
hits=0
for i in 1 2 3; do
    raced_claim "claimed-after-the-look-beside-lp-5-$i" 5 lp
    hits=$((hits + raced))
done
expect "one of the races beside lp was neither missed nor spoiled" [ $hits -gt 0 ]
# The printer driver itself takes the port after the look, for a print job: qorp's claim asks lp
# to let go (lp says so when its write ends), queues behind it and is cut short at once, and qorp
# gets the port once the job is done, never handed it by the driver's release.
export LP_DEV=/dev/lp$N378
ALLOWED="^lp[0-9] releasing parport$"
run claimed-by-lp-after-the-look 12 /holder race-lp 8 /qorp -r i -p 1 -d -d
said_like "^\`$DEV': taken by another program after the look; the claim stood [0-9]+ us"
said_no_board
active_none
kernel_log_clean
ALLOWED=
unset LP_DEV
for sig in 2 15; do
    ALLOWED=$REFUSED
    run "signal-$sig-in-the-claim" 50 /holder race-signal 300 $sig /qorp -r i -p 1
    said_like "^error: interrupted by SIG(INT|TERM)"
    active_none
    kernel_log_clean
    ALLOWED=
done
rmmod lp

rmmod ppdev
NO_DEVICE="error: can't use port 1 (0x378): can't open \`$DEV': No such file or directory (no parallel port there, or its kernel modules are not loaded: \`sudo modprobe parport_pc ppdev')$ELSEWHERE"
run ppdev-not-loaded 12 /qorp -r i -p 1
said "$NO_DEVICE"
not_said "no board answers"
kernel_log_clean
rmmod parport_pc
insmod /modules/ppdev.ko
ALLOWED="^ppdev: user-space parallel port driver$"
run parport_pc-not-loaded 12 /qorp -r i -p 1
said "$(echo "$NO_DEVICE" | sed "s|$DEV|/dev/parport0|")" # no port: number 1 is parport0
not_said "no board answers"
kernel_log_clean

echo "guest done"
poweroff -f
