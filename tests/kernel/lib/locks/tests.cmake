# Lock checking and the 64-bit atomics.
xumel_boot_test(lib_spinlock BOOTARGS "xtest=spinlock,atomic64")
# A lock taken twice by its owner: the recursion report, then the lock-up
# report after one round of attempts; the board then spins for good.
xumel_boot_test(lib_spinlock_lockup BOOTARGS "xtest=spinlock_lockup" TIMEOUT 60
  RUNNER_ARGS --no-suites --stop-on "BUG: spinlock lockup on CPU[^\n]*\n"
  EXPECT "^BUG: spinlock recursion on CPU#0, swapper/0$"
         "^xtest: lock (c[0-9a-f]{7}) taken twice(.|\n)* lock: \\1, .magic: dead4ead, .owner: swapper/0, .owner_cpu: 0(.|\n)*^BUG: spinlock lockup on CPU#0, swapper/0, \\1$")
