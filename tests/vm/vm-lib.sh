# shellcheck shell=bash
# What the VM tests do alike (tests/vm/run-vm-test.sh, tests/vm-socketcan/
# run-socketcan-vm-test.sh, tests/vm-soak/run-vm-soak.sh, tests/vm-wine/run-wine-vm-test.sh),
# sourced by each after `set -euo pipefail`: their arguments, whether QEMU runs here at all, a
# Debian kernel fetched once with apt-get download into a cache in the build tree, the
# initramfs, the boot under QEMU's software emulation within a bound, and the result line the
# guest prints. What the scripts inside the guests share is in vm-guest-lib.sh.
#
# The scripts exit with 0 passed, 1 failed, 2 wrong arguments, 77 QEMU cannot run here at all
# (CTest reports that as a skip).

# vm_start NAME: the name the messages begin with; elapsed counts from here.
vm_start() {
    vm_name=$1
    vm_start_time=$(date +%s.%N)
}
say() { echo "$vm_name: $*"; }
fail() { echo "$vm_name: FAILED: $*" >&2; exit 1; }
skip() { echo "$vm_name: SKIPPED: $*"; exit 77; }
vm_hint="install the packages listed in tools/apt-packages-vm.txt (apt-get install --no-install-recommends)"
seconds_since() { awk -v s="$1" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }'; }
elapsed() { seconds_since "$vm_start_time"; }

# vm_args "NAME..." ARGUMENT...: every --NAME VALUE into the variable NAME; the script sets the
# defaults and checks what it needs.
vm_args() {
    local names=" $1 " name
    shift
    while [ $# -gt 0 ]; do
        name=${1#--}
        case "$1" in
            --?*) ;;
            *) name=- ;;
        esac
        case "$names" in
            *" $name "*) printf -v "$name" '%s' "$2"; shift 2 ;;
            *) echo "$vm_name: unknown argument $1" >&2; exit 2 ;;
        esac
    done
}

# vm_check_host TOOL...: a QEMU that starts (else the test is skipped) in $qemu, and the tools
# every VM needs and those named (else it fails).
vm_check_host() {
    # TALVO_VM_QEMU names another QEMU binary.
    qemu=${TALVO_VM_QEMU:-$(command -v qemu-system-x86_64 || true)}
    [ -n "$qemu" ] && [ -x "$qemu" ] || skip "qemu-system-x86_64 is not installed; $vm_hint"
    local probe tool
    if ! probe=$(echo quit | timeout 60 "$qemu" -accel tcg -M none -display none -nodefaults \
            -no-user-config -monitor stdio 2>&1); then
        skip "qemu-system-x86_64 does not start here: $(echo "$probe" | tail -n 3)"
    fi
    for tool in busybox cpio gzip dpkg-deb "$@"; do
        command -v "$tool" >/dev/null || fail "$tool is missing; $vm_hint"
    done
}

# Modules of Debian 12's kernels, each list in the order of the modules' depends= (the packages
# have no modules.dep). hidraw is built in. Without hid-generic no hidraw node appears.
vm_hid_modules="hid uhid hid-generic"
# The host's root and the work folder over 9p: only the generic kernel has these.
vm_9p_modules="virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci netfs
fscache 9pnet 9pnet_virtio 9p"
vm_can_modules="can can-raw can-dev slcan vcan"

# vm_kernel PACKAGE KIND DIR MODULE...: the kernel image, its config and the modules named of
# the kernel Debian's meta-package PACKAGE depends on (KIND names it in messages), fetched once
# into DIR inside $cache; DIR is in $kernel_dir after.
vm_kernel() {
    local meta=$1 kind=$2 m ready=1
    kernel_dir=$3
    shift 3
    mkdir -p "$cache"
    for m in vmlinuz "${@/%/.ko}"; do
        [ -s "$kernel_dir/$m" ] || ready=
    done
    if [ -z "$ready" ]; then
        vm_fetch_kernel "$meta" "$kind" "$@"
    fi
    say "kernel $(cat "$kernel_dir/package")"
}

vm_fetch_kernel() {
    local meta=$1 kind=$2 pkg m ko patterns
    shift 2
    find_package() {
        apt-cache depends "$meta" 2>/dev/null |
            awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
    }
    pkg=$(find_package)
    if [ -z "$pkg" ] && [ "$(id -u)" = 0 ]; then
        say "the package lists know no $kind kernel; running apt-get update"
        apt-get -o DPkg::Lock::Timeout=600 update -qq || true
        pkg=$(find_package)
    fi
    [ -n "$pkg" ] || fail "apt knows no $meta (run apt-get update)"
    say "fetching $pkg into $cache"
    local download=$kernel_dir.download
    rm -rf "$download" && mkdir -p "$download"
    fetch() { (cd "$download" && apt-get download "$pkg" >/dev/null 2>"$download/apt.log"); }
    if ! fetch && [ "$(id -u)" = 0 ]; then
        # Package lists older than the archive name a kernel it no longer has.
        say "apt-get download failed; running apt-get update and trying again"
        apt-get -o DPkg::Lock::Timeout=600 update -qq || true
        pkg=$(find_package)
        [ -n "$pkg" ] || fail "apt knows no $meta after apt-get update"
        fetch || fail "apt-get download $pkg: $(tail -n 3 "$download/apt.log")"
    fi
    local deb
    deb=$(ls "$download"/*.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || fail "apt-get download $pkg: $(tail -n 3 "$download/apt.log")"
    local unpack=$download/unpack
    mkdir -p "$unpack"
    patterns=('./boot/vmlinuz-*' './boot/config-*')
    for m in "$@"; do patterns+=("*/$m.ko*"); done
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$unpack" --wildcards "${patterns[@]}"
    # Staged beside the cache and moved in whole: a run cut short leaves no half kernel.
    local staged=$kernel_dir.new
    rm -rf "$staged" && mkdir -p "$staged"
    cp "$unpack"/boot/vmlinuz-* "$staged/vmlinuz"
    cp "$unpack"/boot/config-* "$staged/config"
    for m in "$@"; do
        ko=$(find "$unpack" -name "$m.ko*" | head -n 1)
        [ -n "$ko" ] || fail "$pkg has no $m module"
        case "$ko" in
            *.ko) cp "$ko" "$staged/$m.ko" ;;
            *.ko.xz) xz -dc "$ko" >"$staged/$m.ko" ;;
            *.ko.zst) zstd -qdc "$ko" >"$staged/$m.ko" ;;
            *) fail "cannot unpack $ko" ;;
        esac
    done
    grep -q '^CONFIG_HIDRAW=y' "$staged/config" || fail "$pkg is built without hidraw"
    echo "$pkg" >"$staged/package"
    rm -rf "$kernel_dir" && mv "$staged" "$kernel_dir"
    rm -rf "$download"
    say "kernel cached ($(elapsed) s)"
}

# vm_generic_kernel: Debian's generic kernel, for tests/vm-socketcan and tests/vm-wine alike:
# one cache with the modules of both, so that a build tree fetches it once.
vm_generic_kernel() {
    # shellcheck disable=SC2086  # the lists are words
    vm_kernel linux-image-amd64 generic "$cache/kernel-generic" $vm_hid_modules $vm_9p_modules \
        $vm_can_modules
}

# vm_initramfs FOLDER...: an empty initramfs tree in $root ($work/initramfs) with these folders.
vm_initramfs() {
    root=$work/initramfs
    rm -rf "$root" && mkdir -p "$root" && (cd "$root" && mkdir -p "$@")
}

# vm_add_static_busybox: the guests that chroot into the host's root take only busybox along.
vm_add_static_busybox() {
    cp "$(command -v busybox)" "$root/bin/busybox"
    ldd "$root/bin/busybox" >/dev/null 2>&1 && fail "busybox is not the static one; $vm_hint"
    return 0
}

# vm_add_modules MODULE...: the kernel's modules into the initramfs's /modules.
vm_add_modules() {
    local m
    for m in "$@"; do cp "$kernel_dir/$m.ko" "$root/modules/"; done
}

# vm_init_start MODULE...: the first lines of the guest's /init, with the guest's devices, its
# console, busybox's commands, proc and sysfs, and the modules named loaded in that order.
vm_init_start() {
    cat <<EOF
#!/bin/busybox sh
/bin/busybox mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
for m in $*; do
    insmod /modules/\$m.ko || echo "TALVO-VM: insmod \$m failed"
done
EOF
}

# vm_pack_initramfs: $root, with its /init, into $work/initrd.gz.
vm_pack_initramfs() {
    chmod +x "$root/init"
    (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"
}

# vm_host_init SCRIPT "MODULE..." NAME=VALUE...: $root/init for a guest that loads the modules,
# mounts the host's root read-only over 9p at /host (with devtmpfs, devpts, proc, sysfs and
# tmpfs on /run and /dev/shm) and the work folder read-write at its own path, copies the
# initramfs's modules to /run/modules, and runs $work/SCRIPT with bash chrooted into /host, with
# PATH, HOME=/run, MODULES=/run/modules and the NAME=VALUE given (values without blanks) as its
# whole environment. A value under /tmp keeps the host's /tmp visible instead of a tmpfs there.
# Needs --host-shares at the boot.
vm_host_init() {
    local script=$1 boot=$2 value tmp_mount="mount -t tmpfs tmpfs /host/tmp"
    shift 2
    for value in "$work" "$@"; do
        case "${value#*=}" in /tmp/*) tmp_mount=":" ;; esac
    done
    {
        # shellcheck disable=SC2086  # a list of words
        vm_init_start $boot
        cat <<INIT
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /host ||
    { echo "TALVO-VM-RESULT 90"; poweroff -f; }
mount -t devtmpfs devtmpfs /host/dev
mkdir -p /host/dev/pts /host/dev/shm 2>/dev/null
mount -t devpts -o ptmxmode=666,newinstance devpts /host/dev/pts
ln -s /proc/self/fd /host/dev/fd
mount -t proc proc /host/proc
mount -t sysfs sysfs /host/sys
# A build tree under /tmp stays visible when the programs live there.
$tmp_mount
mount -t tmpfs tmpfs /host/run
mount -t tmpfs tmpfs /host/dev/shm
# The work folder, read-write, at its own path (it may lie under /tmp).
mkdir -p /host$work 2>/dev/null
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 work /host$work ||
    { echo "TALVO-VM-RESULT 91"; poweroff -f; }
mkdir -p /host/run/modules && cp /modules/*.ko /host/run/modules/
echo "TALVO-VM: \$(uname -r), \$(nproc) processor(s), booted in \$(cut -d' ' -f1 /proc/uptime) s"
chroot /host /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \\
    HOME=/run MODULES=/run/modules $* /bin/bash $work/$script
echo "TALVO-VM-RESULT \$?"
poweroff -f
INIT
    } >"$root/init"
}

# vm_check_absolute PROGRAM...: fails unless each is an absolute path, as a chrooted guest runs
# the host's programs at the same paths.
vm_check_absolute() {
    local program
    for program in "$@"; do
        case "$program" in /*) ;; *) fail "$program: give an absolute path" ;; esac
    done
}

# vm_chroot_guest SCRIPT "MODULE..." NAME=VALUE...: for a guest that chroots into the host's
# root (tests/vm-socketcan, tests/vm-soak): Debian's generic kernel, and an initramfs with the
# static busybox, the modules of 9p, hid and CAN (loaded at boot) and those named (left in
# /run/modules for SCRIPT to load when it needs them), and the /init of vm_host_init that runs
# SCRIPT (a path on the host) with the NAME=VALUE given. SCRIPT and vm-guest-lib.sh, which it
# sources from its own folder, are copied into $work, which is made absolute.
vm_chroot_guest() {
    local script=$1 late=$2 boot
    shift 2
    boot="$vm_9p_modules $vm_hid_modules can can-raw can-dev"
    vm_generic_kernel
    mkdir -p "$work"
    work=$(cd "$work" && pwd)
    vm_initramfs bin dev proc sys host modules
    vm_add_static_busybox
    # shellcheck disable=SC2086  # lists of words
    vm_add_modules $boot $late
    cp "$script" "$work/"
    cp "$(dirname "${BASH_SOURCE[0]}")/vm-guest-lib.sh" "$work/"
    vm_host_init "$(basename "$script")" "$boot" "$@"
    vm_pack_initramfs
    say "initramfs $(du -h "$work/initrd.gz" | cut -f1) ($(elapsed) s)"
}

# vm_boot SECONDS shown|quiet [--host-shares] QEMU-ARGUMENT...: boots $kernel_dir/vmlinuz with
# $work/initrd.gz and the arguments given, ended after SECONDS. The console goes to $log
# ($work/console.log), and to the output as well when "shown". --host-shares shares the host's
# root read-only (tag hostroot) and the work folder read-write (tag work) over 9p. Sets
# qemu_status, boot_seconds and result: the status the guest printed, empty when it printed none.
# $vm_kernel_parameters, when set, go on the kernel's command line.
vm_boot() {
    vm_bound=$1
    local console=$2 boot_start
    shift 2
    local shares=()
    if [ "${1:-}" = --host-shares ]; then
        shift
        shares=(-virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap
            -virtfs "local,path=$work,mount_tag=work,security_model=none,multidevs=remap")
    fi
    log=$work/console.log
    # Always TCG: KVM may start on these machines but is not dependable for these guests.
    # Kernel parameters of the form key=value reach /init as environment variables.
    local qemu_command=(timeout "$vm_bound" "$qemu" -accel tcg "$@" -kernel "$kernel_dir/vmlinuz"
        -initrd "$work/initrd.gz"
        -append "console=ttyS0 quiet panic=-1${vm_kernel_parameters:+ $vm_kernel_parameters}"
        "${shares[@]}" -display none -serial stdio -no-reboot -nodefaults -no-user-config)
    boot_start=$(date +%s.%N)
    set +e
    if [ "$console" = shown ]; then
        "${qemu_command[@]}" </dev/null 2>&1 | tee "$log"
        qemu_status=${PIPESTATUS[0]}
    else
        "${qemu_command[@]}" </dev/null >"$log" 2>&1
        qemu_status=$?
    fi
    set -e
    boot_seconds=$(seconds_since "$boot_start")
    # QEMU's own status says nothing about the test: the guest prints its result.
    result=$(grep -ao 'TALVO-VM-RESULT [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2 || true)
}

# vm_check_ended: fails unless the VM ended within its bound and the guest printed its result.
vm_check_ended() {
    [ "$qemu_status" != 124 ] || fail "the VM did not finish within $vm_bound s (log: $log)"
    [ -n "$result" ] || fail "the guest printed no result (QEMU status $qemu_status; log: $log)"
}

# vm_check_passed: vm_check_ended, and the guest's result is a pass.
vm_check_passed() {
    vm_check_ended
    [ "$result" = 0 ] || fail "the scenarios failed in the VM (status $result; log: $log)"
}
