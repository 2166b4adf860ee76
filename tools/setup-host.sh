#!/bin/sh
# Installs the host tools the build and the tests need, when missing.
set -e
need=""
for pair in clang:clang ld.lld:lld llvm-ar:llvm qemu-system-ppc:qemu-system-ppc \
            dtc:device-tree-compiler cmake:cmake ninja:ninja-build python3:python3; do
    cmd=${pair%%:*}
    pkg=${pair#*:}
    command -v "$cmd" >/dev/null 2>&1 || need="$need $pkg"
done
# zlib, which the kernel compiles in (cmake/zlib.cmake), comes as Debian's
# source package, unpacked once into a cache directory.
ZLIB_VERSION=1:1.2.13.dfsg-1
ZLIB_CACHE=${XUMEL_ZLIB_CACHE:-/var/cache/xumel/zlib}
if [ ! -f "$ZLIB_CACHE/zlib-1.2.13.dfsg/inflate.c" ]; then
    ZSUDO=""
    [ "$(id -u)" -ne 0 ] && ZSUDO=sudo
    if ! grep -qs '^Types: deb-src' /etc/apt/sources.list.d/*.sources; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
            $ZSUDO tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    fi
    $ZSUDO apt-get update -qq
    command -v dpkg-source >/dev/null 2>&1 ||
        DEBIAN_FRONTEND=noninteractive $ZSUDO apt-get install -y -qq --no-install-recommends dpkg-dev
    $ZSUDO mkdir -p "$ZLIB_CACHE"
    (cd "$ZLIB_CACHE" && $ZSUDO apt-get source -qq "zlib=$ZLIB_VERSION")
fi

[ -z "$need" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
echo "installing:$need"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $need
