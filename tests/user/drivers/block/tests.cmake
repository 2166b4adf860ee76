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
# detaches; e2fsck -fn and debugfs check the image afterwards. The capture
# holds the disconnect request (the forward never passes the server's close
# back, so the connection stays open on the board).
set(nbd_host_pcap ${CMAKE_BINARY_DIR}/logs/user_drivers_block_nbd_host.pcap)
add_test(NAME user_drivers_block_nbd_host COMMAND ${Python3_EXECUTABLE}
  ${CMAKE_SOURCE_DIR}/tests/net/nbd_host.py ${CMAKE_BINARY_DIR}/nbd_host ${XUMEL_RUNNER}
  --kernel $<TARGET_FILE:xumel> --dtb ${CMAKE_BINARY_DIR}/dts/board.dtb --bdinfo ${BDINFO}
  --load ${XUMEL_PRODUCT_INITRAMFS}@${XUMEL_INITRD_ADDR} --timeout 90 --net user --icount=
  --pflash ${CMAKE_BINARY_DIR}/flash/user_drivers_block_nbd_host.img --pflash-seed ${XUMEL_FLASH_PRODUCT}
  --log ${CMAKE_BINARY_DIR}/logs/user_drivers_block_nbd_host.log --filter-dump ${nbd_host_pcap}
  "--tshark=nbd.magic == 0x25609513 && nbd.type == 2 && nbd.from == 0xfffffffffffffe00 && nbd.len == 0=1")
set_tests_properties(user_drivers_block_nbd_host PROPERTIES TIMEOUT 150)
# A sequential 32 MB read through /dev/nbd0 from the host's nbd-server,
# timed beside the same bytes over one plain TCP connection from a python3
# server of the host, both through the user network's forwards in one boot
# (no -icount: the time base follows the host's clock).
xumel_user_program(drivers/block/nbd_read_test)
set(nbd_runner ${XUMEL_RUNNER})
set(XUMEL_RUNNER ${CMAKE_SOURCE_DIR}/tests/net/nbd_host.py --read-bench ${CMAKE_BINARY_DIR}/nbd_read ${nbd_runner})
xumel_user_test(user_drivers_block_nbd_read PROGRAMS drivers/block/nbd_read_test
  FILES ${XUMEL_XNBD} BOOTARGS "ip=dhcp" TIMEOUT 120 DTB_ARGS --etsec phy
  RUNNER_ARGS --icount= --net user
  EXPECT "^nbd read: 32 MB through /dev/nbd0 in [0-9]+ ms, over one TCP connection in [0-9]+ ms, ratio [0-9.]+$"
  LABELS bench)
set(XUMEL_RUNNER ${nbd_runner})
