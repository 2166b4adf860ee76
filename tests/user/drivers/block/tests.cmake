# Network block devices against servers of the test's own on Unix socket
# pairs: the ioctls, a session written and read back, the disconnect,
# hostile servers.
xumel_user_program(drivers/block/nbd_test)
target_include_directories(user-drivers-block-nbd_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_drivers_block_nbd PROGRAMS drivers/block/nbd_test
  EXPECT "^nbd: registered device at major 43$" "^nbd0: NBD_DISCONNECT$" "^nbd0: queue cleared$"
         "^nbd1: Wrong magic \\(0x12345678\\)$" "^nbd1: Unexpected reply \\([0-9a-fx]+\\)$"
         "^nbd1: Receive control failed \\(result -32\\)$"
  REJECT "Badness at|BUG|Oops")
# The host's nbd-server on 127.0.0.1 serving an ext2 image made by mke2fs,
# reached by the product board at 10.0.2.100:10809 through the user
# network's forward: xnbd attaches it, the board mounts, reads, writes and
# detaches; e2fsck -fn and debugfs check the image afterwards.
add_test(NAME user_drivers_block_nbd_host COMMAND ${Python3_EXECUTABLE}
  ${CMAKE_SOURCE_DIR}/tests/net/nbd_host.py ${CMAKE_BINARY_DIR}/nbd_host ${XUMEL_RUNNER}
  --kernel $<TARGET_FILE:xumel> --dtb ${CMAKE_BINARY_DIR}/dts/board.dtb --bdinfo ${BDINFO}
  --load ${XUMEL_PRODUCT_INITRAMFS}@${XUMEL_INITRD_ADDR} --timeout 90 --net user --icount=
  --pflash ${CMAKE_BINARY_DIR}/flash/user_drivers_block_nbd_host.img --pflash-seed ${XUMEL_FLASH_PRODUCT}
  --log ${CMAKE_BINARY_DIR}/logs/user_drivers_block_nbd_host.log)
set_tests_properties(user_drivers_block_nbd_host PROPERTIES TIMEOUT 150)
