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
