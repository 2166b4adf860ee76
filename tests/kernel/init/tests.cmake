xumel_boot_test(init_params BOOTARGS "xtest=params,initramfs printk.time=1 panic=7")
xumel_boot_test(init_start BOOTARGS "xtest=start xtword xtvar=1 init=/bin/xt xtafter")
xumel_boot_test(init_initcall_debug BOOTARGS "xtest=start_initcall_debug initcall_debug")

# RAM-disk images: the host's makers write them at build time; the suite
# loads each from the test initramfs into a RAM disk of 2 MB.
set(XUMEL_RD_IMAGES ${CMAKE_CURRENT_BINARY_DIR}/rd-images)
set(XUMEL_RD_NAMES ext2.img minix.img romfs.img squashfs.img cramfs.img ext2.img.gz
  minix.img.gz romfs.img.gz squashfs.img.gz big.img junk.img corrupt.img.gz ext2.img.bz2
  shift.img short.img)
set(rd_outputs)
set(rd_files)
foreach(n ${XUMEL_RD_NAMES})
  list(APPEND rd_outputs ${XUMEL_RD_IMAGES}/${n})
  list(APPEND rd_files xtest/rd/${n}=${XUMEL_RD_IMAGES}/${n})
endforeach()
add_custom_command(OUTPUT ${rd_outputs}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/kernel/init/rd_images.py
          ${XUMEL_RD_IMAGES}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/kernel/init/rd_images.py VERBATIM)
xumel_initramfs(test-init_ramdisk DIRS dev:0755 proc:0555 sys:0555 tmp:1777 xtest:0755
  xtest/rd:0755 FILES init=user-xtest-init ${rd_files})
xumel_boot_test(init_ramdisk BOOTARGS "xtest=ramdisk_image ramdisk_size=2048" TIMEOUT 120
  INITRD ${XUMEL_INITRAMFS_test-init_ramdisk})

# The boot's own path: a RAM image that is no archive is kept as
# /initrd.image and, with root=/dev/ram0, loaded into ram0; ext2 mounts
# the ext2 image as the root (it holds no /sbin/init), no block file
# system mounts the gzipped Minix image.
set(rd_panic --no-suites --expect-panic --stop-on "^Kernel panic - not syncing: .*\\n")
xumel_boot_test(init_ramdisk_root_ext2 BOOTARGS "root=/dev/ram0" TIMEOUT 60
  INITRD ${XUMEL_RD_IMAGES}/ext2.img RUNNER_ARGS ${rd_panic}
  EXPECT "^rootfs image is not initramfs \\(junk in compressed archive\\); looks like an initrd\\r?$"
         "^RAMDISK: ext2 filesystem found at block 0\\r?$"
         "^RAMDISK: Loading 1024KiB \\[1 disk\\] into ram disk\\.\\.\\. .*done\\.\\r?$"
         "^VFS: Mounted root \\(ext2 filesystem\\) readonly on device 1:0\\.\\r?$"
         "^Kernel panic - not syncing: No init found\\.")
xumel_boot_test(init_ramdisk_root_gzip BOOTARGS "root=/dev/ram0" TIMEOUT 60
  INITRD ${XUMEL_RD_IMAGES}/minix.img.gz RUNNER_ARGS ${rd_panic}
  EXPECT "^rootfs image is not initramfs \\(.*\\); looks like an initrd\\r?$"
         "^RAMDISK: gzip image found at block 0\\r?$"
         "^No filesystem could mount root, tried: "
         "^Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\\(1,0\\)"
  REJECT "RAMDISK: Loading")
# Another root: the RAM disk is the root of the staged start-up first. The
# tmpfs stands in for the file systems both roots will have; it holds no
# /xumelrc and no /initrd, so the RAM disk is let go and freed.
xumel_boot_test(init_ramdisk_staged BOOTARGS "root=/dev/ram1 rootfstype=tmpfs" TIMEOUT 60
  INITRD ${XUMEL_RD_IMAGES}/romfs.img RUNNER_ARGS ${rd_panic}
  EXPECT "^RAMDISK: romfs filesystem found at block 0\\r?$"
         "^VFS: Mounted root \\(tmpfs filesystem\\) on device "
         "^Trying to move old root to /initrd \\.\\.\\. /initrd does not exist\\. Ignored\\.\\r?$"
         "^Unmounting old root\\r?$"
         "^Trying to free ramdisk memory \\.\\.\\. okay\\r?$"
         "^Kernel panic - not syncing: No init found")
