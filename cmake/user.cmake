# User space: musl, Debian's source package (fetched by tools/setup-host.sh),
# built once per build tree with the project's clang for the OS-less target,
# and the rules for static programs linked against it. The programs use the
# e500v2 SPE ABI: doubles are computed by SPE instructions and passed in GPR
# pairs, as musl's powerpc soft-float variant expects.
include(ExternalProject)

set(XUMEL_MUSL_DIR /var/cache/xumel/musl/musl-1.2.3 CACHE PATH "musl source tree")
if(NOT EXISTS ${XUMEL_MUSL_DIR}/configure)
  message(FATAL_ERROR "musl source not found in ${XUMEL_MUSL_DIR}: run tools/setup-host.sh")
endif()
find_program(XUMEL_RANLIB NAMES llvm-ranlib llvm-ranlib-14 REQUIRED)
find_program(XUMEL_MAKE NAMES make gmake REQUIRED)
cmake_host_system_information(RESULT XUMEL_HOST_CPUS QUERY NUMBER_OF_LOGICAL_CORES)

# No contraction into fma(): musl builds fma() itself from plain operations.
set(XUMEL_USER_CPU_FLAGS --target=powerpc-unknown-elf -mcpu=e500 -mspe -ffp-contract=off)
list(JOIN XUMEL_USER_CPU_FLAGS " " musl_cflags)
# Built from a copy of the cached source with the patches of usr/musl:
# longjmp-spe-val.patch keeps longjmp's value, which its test for the SPE
# registers overwrote on this core (every setjmp came back with 0x00800000).
set(musl_patch ${CMAKE_CURRENT_SOURCE_DIR}/usr/musl/longjmp-spe-val.patch)
file(MD5 ${musl_patch} musl_patch_md5)
# The build and install directories are named after what the library is
# built with, so a change of flags, compiler or patch builds it afresh
# instead of linking programs against a stale copy.
string(MD5 musl_key "${CMAKE_C_COMPILER};${musl_cflags};${XUMEL_MUSL_DIR};${musl_patch_md5}")
string(SUBSTRING ${musl_key} 0 8 musl_key)
set(XUMEL_MUSL ${CMAKE_CURRENT_BINARY_DIR}/musl-${musl_key})
set(musl_src ${CMAKE_CURRENT_BINARY_DIR}/musl-src-${musl_key})
ExternalProject_Add(musl
  SOURCE_DIR ${musl_src}
  BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/musl-build-${musl_key}
  STAMP_DIR ${CMAKE_CURRENT_BINARY_DIR}/musl-stamp-${musl_key}
  INSTALL_DIR ${XUMEL_MUSL}
  DOWNLOAD_COMMAND ${CMAKE_COMMAND} -E rm -rf ${musl_src}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${XUMEL_MUSL_DIR} ${musl_src}
  UPDATE_COMMAND ""
  PATCH_COMMAND patch -s -p1 -d ${musl_src} -i ${musl_patch}
  CONFIGURE_COMMAND ${CMAKE_COMMAND} -E env CC=${CMAKE_C_COMPILER} "CFLAGS=${musl_cflags} -O2"
    AR=${CMAKE_AR} RANLIB=${XUMEL_RANLIB}
    ${musl_src}/configure --target=powerpc --prefix=<INSTALL_DIR>
    --disable-shared --disable-wrapper
  BUILD_COMMAND ${XUMEL_MAKE} -s -j${XUMEL_HOST_CPUS} AR=${CMAKE_AR} RANLIB=${XUMEL_RANLIB}
  INSTALL_COMMAND ${XUMEL_MAKE} -s install AR=${CMAKE_AR} RANLIB=${XUMEL_RANLIB}
  BUILD_BYPRODUCTS ${XUMEL_MUSL}/lib/libc.a ${XUMEL_MUSL}/lib/crt1.o
                   ${XUMEL_MUSL}/lib/crti.o ${XUMEL_MUSL}/lib/crtn.o
  LOG_DOWNLOAD ON LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)
ExternalProject_Add_StepDependencies(musl download ${musl_patch})

set(XUMEL_USER_C_FLAGS -mcpu=e500 -mspe -nostdinc -isystem ${XUMEL_MUSL}/include
  -std=gnu11 -fno-pic -fno-pie -O2 -g -Wall -Wextra -Werror -Wno-unused-parameter
  -Wno-missing-field-initializers -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)

# The helpers the compiler calls: 64-bit division from the kernel's own
# source (it needs only the project's type and trap headers), and the
# conversions between 64-bit integers and floating point.
add_library(xumel_user_rt STATIC ${CMAKE_CURRENT_SOURCE_DIR}/lib/div64.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/usr/lib/int64_float.c)
add_dependencies(xumel_user_rt musl)
set(rt_cxx_flags -mcpu=e500 -mspe -ffreestanding -nostdinc -fno-builtin -fno-pic -fno-pie
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables -O2 -g
  -Wall -Wextra -Werror ${XUMEL_CXX_FLAGS} -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
target_include_directories(xumel_user_rt PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${XUMEL_INCLUDES}>")
target_compile_options(xumel_user_rt PRIVATE "$<$<COMPILE_LANGUAGE:C>:${XUMEL_USER_C_FLAGS}>"
  "$<$<COMPILE_LANGUAGE:CXX>:${rt_cxx_flags}>")

# Static, non-relocatable programs, linked by lld itself: crt1 and crti
# first, then the program, the libraries, crtn last.
set(CMAKE_C_LINK_EXECUTABLE "${CMAKE_LINKER} <LINK_FLAGS> ${XUMEL_MUSL}/lib/crt1.o \
${XUMEL_MUSL}/lib/crti.o <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${XUMEL_MUSL}/lib/crtn.o")

# xumel_user_executable(TARGET OUTPUT-PATH SOURCES src... [LIBS lib...]): a
# static program at OUTPUT-PATH below the build tree's user/ directory.
function(xumel_user_executable target path)
  cmake_parse_arguments(E "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${E_SOURCES})
  get_filename_component(dir ${CMAKE_CURRENT_BINARY_DIR}/user/${path} DIRECTORY)
  get_filename_component(file ${path} NAME)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C
    RUNTIME_OUTPUT_DIRECTORY ${dir} OUTPUT_NAME ${file})
  add_dependencies(${target} musl)
  target_compile_options(${target} PRIVATE ${XUMEL_USER_C_FLAGS})
  target_link_options(${target} PRIVATE -static --build-id=none)
  target_link_libraries(${target} PRIVATE ${E_LIBS} ${XUMEL_MUSL}/lib/libc.a xumel_user_rt)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
    ${XUMEL_MUSL}/lib/libc.a ${XUMEL_MUSL}/lib/crt1.o)
endfunction()

# The user-side test library: the case tables' runner and report lines.
set(XUMEL_USER_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/user)
add_library(xumel_user_xtest STATIC ${XUMEL_USER_TESTS}/lib/xtest.c)
add_dependencies(xumel_user_xtest musl)
target_compile_options(xumel_user_xtest PRIVATE ${XUMEL_USER_C_FLAGS})

# xumel_user_program(PATH [SOURCES extra.c ...]): the test program PATH
# (for example kernel/signal_test) from tests/user/PATH.c and the extra
# sources of tests/user/, built to user/PATH; its target is user-PATH with
# '/' turned into '-'. The test image's init runs it as /xtest/PATH.
function(xumel_user_program path)
  cmake_parse_arguments(P "" "" "SOURCES" ${ARGN})
  string(REPLACE "/" "-" target "user-${path}")
  set(srcs ${XUMEL_USER_TESTS}/${path}.c)
  foreach(s ${P_SOURCES})
    list(APPEND srcs ${XUMEL_USER_TESTS}/${s})
  endforeach()
  # The test library holds main, which runs the program's suites.
  xumel_user_executable(${target} ${path} SOURCES ${srcs} LIBS xumel_user_xtest)
  target_include_directories(${target} PRIVATE ${XUMEL_USER_TESTS}/lib)
endfunction()

# The initial RAM file systems: newc cpio archives written by Debian's cpio
# and compressed by gzip (tools/mkinitramfs.py stages the tree and runs them).
# xumel_initramfs(NAME [DIRS path:mode ...] [FILES dest=target-or-file[:mode] ...]
#                 [SYMLINKS dest=link-text ...] [LINKS list-file=link-text ...]
#                 [TREES dest=directory ...] [DEPENDS target...]) makes
# initramfs/NAME.cpio.gz; a FILES
# source that names a target means that target's program. LINKS: a link at
# every path the list names that no file took (a multi-call program's
# command names). TREES: directories copied whole. DEPENDS: targets that
# make the files named.
function(xumel_initramfs name)
  cmake_parse_arguments(R "" "" "DIRS;FILES;SYMLINKS;LINKS;TREES;DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/initramfs/${name}.cpio.gz)
  set(XUMEL_INITRAMFS_${name} ${out} PARENT_SCOPE)
  set(args)
  set(deps ${CMAKE_CURRENT_SOURCE_DIR}/tools/mkinitramfs.py)
  foreach(d ${R_DIRS})
    list(APPEND args --dir ${d})
  endforeach()
  foreach(f ${R_FILES})
    string(REPLACE "=" ";" pair ${f})
    list(GET pair 0 dest)
    list(GET pair 1 src)
    if(TARGET ${src})
      list(APPEND args --file ${dest}=$<TARGET_FILE:${src}>)
    else()
      list(APPEND args --file ${dest}=${src})
    endif()
    string(REGEX REPLACE ":[0-7]+$" "" src ${src})
    list(APPEND deps ${src})
  endforeach()
  foreach(l ${R_SYMLINKS})
    list(APPEND args --symlink ${l})
  endforeach()
  foreach(l ${R_LINKS})
    list(APPEND args --links ${l})
    string(REGEX REPLACE "=.*" "" listing ${l})
    list(APPEND deps ${listing})
  endforeach()
  foreach(t ${R_TREES})
    list(APPEND args --tree ${t})
  endforeach()
  list(APPEND deps ${R_DEPENDS})
  add_custom_command(OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tools/mkinitramfs.py
            -o ${out} ${args}
    DEPENDS ${deps} VERBATIM)
  add_custom_target(initramfs-${name} ALL DEPENDS ${out})
endfunction()

# Physical address where the boot monitor (QEMU's loader) places the RAM
# image: above the crash-kernel region the board sizes at the bottom of RAM
# (the Makefile's `make run` uses the same address).
set(XUMEL_INITRD_ADDR 0x04000000)

# The product's user space: busybox's init (/sbin/init, and /init for the
# kernel) with the start-up files of usr/etc, dash as /bin/sh, busybox's
# commands under their usual names, and the flash tools.
include(${CMAKE_CURRENT_SOURCE_DIR}/cmake/userland.cmake)
set(etc ${CMAKE_CURRENT_SOURCE_DIR}/usr/etc)
# The board's flash tools (usr/flash), built against the project's MTD header.
set(XUMEL_FLASH_TOOLS)
foreach(tool flash_erase flashcp mtd_debug)
  xumel_user_executable(user-usr-${tool} usr/sbin/${tool}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/usr/flash/${tool}.c
            ${CMAKE_CURRENT_SOURCE_DIR}/usr/flash/flash_util.c)
  target_include_directories(user-usr-${tool} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  list(APPEND XUMEL_FLASH_TOOLS usr/sbin/${tool}=user-usr-${tool})
endforeach()
# The product's losetup (usr/losetup), built against the project's loop header.
xumel_user_executable(user-usr-losetup usr/sbin/losetup
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/usr/losetup/losetup.c)
target_include_directories(user-usr-losetup PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
set(XUMEL_LOOP_TOOLS usr/sbin/losetup=user-usr-losetup)
# The board's own tools (usr/NAME/NAME.c, installed as usr/sbin/NAME), built
# against the project's user headers: the link tool, the IPsec tool, the
# socket-diagnostics client, the NBD client and the rule command.
function(xumel_usr_tool name var)
  xumel_user_executable(user-usr-${name} usr/sbin/${name}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/usr/${name}/${name}.c)
  target_include_directories(user-usr-${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  set(${var} usr/sbin/${name}=user-usr-${name} PARENT_SCOPE)
endfunction()
xumel_usr_tool(xlink XUMEL_XLINK)
xumel_usr_tool(xipsec XUMEL_XIPSEC)
xumel_usr_tool(xdiag XUMEL_XDIAG)
xumel_usr_tool(xnbd XUMEL_XNBD)
xumel_usr_tool(xrule XUMEL_XRULE)
# A small empty ext3 volume in the archive, which rcS binds to /dev/loop0
# for /etc/fstab's /mnt/ext3 (mke2fs, a host tool).
set(XUMEL_PRODUCT_EXT3 ${CMAKE_CURRENT_BINARY_DIR}/product/ext3.img)
add_custom_command(OUTPUT ${XUMEL_PRODUCT_EXT3}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/product
  COMMAND ${CMAKE_COMMAND} -E rm -f ${XUMEL_PRODUCT_EXT3}
  COMMAND ${CMAKE_COMMAND} -E env E2FSPROGS_FAKE_TIME=1700000000 MKE2FS_CONFIG=/dev/null
          mke2fs -q -F -t ext3 -O sparse_super,filetype,dir_index -b 1024 -N 512 -J size=1
          -U 5e3a0f5c-1d2b-4c6e-9f80-a1b2c3d4e5f6 -L ext3 ${XUMEL_PRODUCT_EXT3} 4M
  VERBATIM)
set(XUMEL_PRODUCT_EXT3_FILES usr/share/ext3.img=${XUMEL_PRODUCT_EXT3}:0644)
# A vfat volume beside it, which rcS binds to /dev/loop2 for /etc/fstab's
# /mnt/fat (mkfs.fat and mcopy, host tools; fixed volume id and stamps).
find_program(XUMEL_MKFS_FAT mkfs.fat PATHS /usr/sbin /sbin REQUIRED)
set(XUMEL_PRODUCT_VFAT ${CMAKE_CURRENT_BINARY_DIR}/product/fat.img)
set(XUMEL_PRODUCT_VFAT_README ${CMAKE_CURRENT_BINARY_DIR}/product/README.TXT)
add_custom_command(OUTPUT ${XUMEL_PRODUCT_VFAT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/product
  COMMAND ${CMAKE_COMMAND} -E rm -f ${XUMEL_PRODUCT_VFAT}
  COMMAND ${XUMEL_MKFS_FAT} -C --invariant -i 58554d45 -n XUMEL ${XUMEL_PRODUCT_VFAT} 2048 > /dev/null
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${XUMEL_PRODUCT_VFAT_README}
  COMMAND touch -d @1700000000 ${XUMEL_PRODUCT_VFAT_README}
  COMMAND ${CMAKE_COMMAND} -E env MTOOLS_SKIP_CHECK=1
          mcopy -m -i ${XUMEL_PRODUCT_VFAT} ${XUMEL_PRODUCT_VFAT_README} ::README.TXT
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/README.md VERBATIM)
set(XUMEL_PRODUCT_VFAT_FILES usr/share/fat.img=${XUMEL_PRODUCT_VFAT}:0644)
# An empty ext2 volume, which rcS binds to /dev/loop1 for /etc/fstab's
# /mnt/ext2 (mke2fs, a host tool).
set(XUMEL_PRODUCT_EXT2 ${CMAKE_CURRENT_BINARY_DIR}/product/ext2.img)
add_custom_command(OUTPUT ${XUMEL_PRODUCT_EXT2}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/product
  COMMAND ${CMAKE_COMMAND} -E rm -f ${XUMEL_PRODUCT_EXT2}
  COMMAND ${CMAKE_COMMAND} -E env E2FSPROGS_FAKE_TIME=1700000000 MKE2FS_CONFIG=/dev/null
          mke2fs -q -F -t ext2 -O sparse_super,filetype -b 1024 -N 512
          -U 5e3a0f5c-1d2b-4c6e-9f80-a1b2c3d4e5f7 -L ext2 ${XUMEL_PRODUCT_EXT2} 4M
  VERBATIM)
set(XUMEL_PRODUCT_EXT2_FILES usr/share/ext2.img=${XUMEL_PRODUCT_EXT2}:0644)

# An ISO 9660 volume beside them, which rcS binds to /dev/loop3 for
# /etc/fstab's /mnt/cdrom: Rock Ridge names, a link and a zisofs-compressed
# file (xorriso, a host tool; fixed dates, owners and modes).
set(XUMEL_PRODUCT_CD ${CMAKE_CURRENT_BINARY_DIR}/product/cd.iso)
set(XUMEL_PRODUCT_CD_TREE ${CMAKE_CURRENT_BINARY_DIR}/product/cd)
string(REPEAT "boot record of the board: all services started\n" 2000 XUMEL_PRODUCT_CD_LOG)
file(WRITE "${XUMEL_PRODUCT_CD_TREE}/Read Me.txt" "Xumel on an ISO 9660 volume\n")
file(WRITE ${XUMEL_PRODUCT_CD_TREE}/boot.log "${XUMEL_PRODUCT_CD_LOG}")
add_custom_command(OUTPUT ${XUMEL_PRODUCT_CD}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${XUMEL_PRODUCT_CD}
  COMMAND xorriso -outdev ${XUMEL_PRODUCT_CD} -volid XUMEL -map ${XUMEL_PRODUCT_CD_TREE} /
          -lns "Read Me.txt" /readme -chown_r 0 / -- -chgrp_r 0 / --
          -find / -type f -exec chmod 0444 -- -find / -type d -exec chmod 0555 --
          -set_filter --zisofs /boot.log -- -volume_date all_file_dates =1700000000
          -volume_date uuid 2023111422132000 -commit > /dev/null 2>&1
  VERBATIM)
set(XUMEL_PRODUCT_CD_FILES usr/share/cd.iso=${XUMEL_PRODUCT_CD}:0644)

# The product's tree as xumel_initramfs arguments; test images add to it.
set(XUMEL_PRODUCT_ROOT
  DIRS dev:0755 dev/pts:0755 proc:0555 sys:0555 tmp:1777 root:0700 bin:0755 sbin:0755 data:0755
       usr/bin:0755 usr/sbin:0755 usr/share:0755 etc:0755 etc/init.d:0755 mnt:0755 mnt/ext3:0755
       mnt/fat:0755 mnt/ext2:0755
       mnt/cdrom:0755
  FILES bin/busybox=${XUMEL_BUSYBOX} bin/sh=${XUMEL_DASH} bin/dash=${XUMEL_DASH}
        etc/inittab=${etc}/inittab:0644 etc/init.d/rcS=${etc}/init.d/rcS:0755
        etc/fstab=${etc}/fstab:0644 etc/passwd=${etc}/passwd:0644 etc/group=${etc}/group:0644
        etc/profile=${etc}/profile:0644 ${XUMEL_FLASH_TOOLS} ${XUMEL_LOOP_TOOLS} ${XUMEL_XLINK} ${XUMEL_XIPSEC} ${XUMEL_XDIAG} ${XUMEL_XNBD} ${XUMEL_XRULE}
        ${XUMEL_PRODUCT_EXT3_FILES} ${XUMEL_PRODUCT_VFAT_FILES} ${XUMEL_PRODUCT_EXT2_FILES}
        ${XUMEL_PRODUCT_CD_FILES}
  SYMLINKS init=bin/busybox dev/fd=/proc/self/fd dev/stdin=/proc/self/fd/0
           dev/stdout=/proc/self/fd/1 dev/stderr=/proc/self/fd/2
  LINKS ${XUMEL_BUSYBOX_LINKS}=/bin/busybox
  DEPENDS busybox dash)
xumel_initramfs(product ${XUMEL_PRODUCT_ROOT})
set(XUMEL_PRODUCT_INITRAMFS ${XUMEL_INITRAMFS_product})
