xumel_user_program(init/hello_test)
# The first program and its fall-backs: rdinit= names a file that cannot be
# executed, so the kernel says so and runs init= (the test init) instead.
xumel_user_test(user_init_hello PROGRAMS init/hello_test
  FILES xtest/init/not_a_program=${XUMEL_USER_TESTS}/init/not_a_program:0755
  BOOTARGS "rdinit=/xtest/init/not_a_program init=/init"
  EXPECT "^Failed to execute /xtest/init/not_a_program$")
# Without init= the defaults are tried, and none exists in the image.
xumel_boot_test(user_init_none BOOTARGS "rdinit=/xtest/init/not_a_program" TIMEOUT 30
  INITRD ${CMAKE_CURRENT_BINARY_DIR}/initramfs/test-user_init_hello.cpio.gz
  RUNNER_ARGS --no-suites --expect-panic --stop-on "^Kernel panic - not syncing: .*\\n"
  EXPECT "^Failed to execute /xtest/init/not_a_program$"
         "^Kernel panic - not syncing: No init found\\.  Try passing init= option to kernel\\.")
