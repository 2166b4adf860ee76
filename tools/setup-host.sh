#!/bin/sh
# Installs the host tools the build and the tests need, when missing.
set -e
need=""
# Each command and the Debian package that brings it. sfdisk and parted
# make the partition tables the block tests read; mke2fs, mkfs.fat and
# xorriso the loop tests' images, whose copies e2fsck, fsck.fat and xorriso
# check; mtools fills the FAT tests' images; genromfs, mksquashfs and bzip2
# make RAM-disk images (mkfs.minix comes with the base system); mkfs.jffs2
# makes the flash tests' and the product's flash images; nbd-server serves
# the network block device's test image.
for pair in clang:clang ld.lld:lld llvm-ar:llvm qemu-system-ppc:qemu-system-ppc \
            dtc:device-tree-compiler cmake:cmake ninja:ninja-build python3:python3 \
            cpio:cpio gzip:gzip make:make autoreconf:autoconf automake:automake \
            sfdisk:fdisk parted:parted mke2fs:e2fsprogs mkfs.fat:dosfstools \
            xorriso:xorriso mcopy:mtools genromfs:genromfs mksquashfs:squashfs-tools \
            bzip2:bzip2 mkfs.jffs2:mtd-utils tshark:tshark nbd-server:nbd-server; do
    cmd=${pair%%:*}
    pkg=${pair#*:}
    command -v "$cmd" >/dev/null 2>&1 || [ -x "/usr/sbin/$cmd" ] || need="$need $pkg"
done
# The crypto tests' oracle computes its results with python3-cryptography;
# the network tests send hostile frames with scapy.
python3 -c 'import cryptography' 2>/dev/null || need="$need python3-cryptography"
python3 -c 'import scapy' 2>/dev/null || need="$need python3-scapy"
# genisoimage (with isoinfo) makes and checks the ISO 9660 tests' images
# beside xorriso.
command -v genisoimage >/dev/null 2>&1 || need="$need genisoimage"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo

# Dependencies that are compiled, not installed, come as Debian source
# packages, each unpacked once into a cache directory of its own (pinned
# versions): zlib for the kernel (cmake/zlib.cmake), musl for the user
# programs (cmake/user.cmake), busybox and dash for the board's user space
# (cmake/userland.cmake).
source_fetch() { # PACKAGE=VERSION CACHE-DIRECTORY FILE-THAT-PROVES-IT
    [ -f "$2/$3" ] && return 0
    if ! grep -qs '^Types: deb-src' /etc/apt/sources.list.d/*.sources; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
            $SUDO tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    fi
    $SUDO apt-get update -qq
    command -v dpkg-source >/dev/null 2>&1 ||
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends dpkg-dev
    $SUDO mkdir -p "$2"
    (cd "$2" && $SUDO apt-get source -qq "$1")
}
source_fetch zlib=1:1.2.13.dfsg-1 "${XUMEL_ZLIB_CACHE:-/var/cache/xumel/zlib}" zlib-1.2.13.dfsg/inflate.c
source_fetch musl=1.2.3-1 "${XUMEL_MUSL_CACHE:-/var/cache/xumel/musl}" musl-1.2.3/configure
source_fetch busybox=1:1.35.0-4+deb12u1 "${XUMEL_BUSYBOX_CACHE:-/var/cache/xumel/busybox}" busybox-1.35.0/Makefile
source_fetch dash=0.5.12-2 "${XUMEL_DASH_CACHE:-/var/cache/xumel/dash}" dash-0.5.12/configure.ac

[ -z "$need" ] && exit 0
echo "installing:$need"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $need
