# Page faults and page tables in test address spaces, on the board's 256 MB
# and on 1 GB, where new user pages come from high memory.
set(XUMEL_FAULT_SUITES "xtest=mm_fault,mm_fault_file,mm_zap,mm_fork")
xumel_boot_test(mm_fault BOOTARGS ${XUMEL_FAULT_SUITES})
xumel_boot_test(mm_fault_1g BOOTARGS ${XUMEL_FAULT_SUITES} MEMORY 1024M)
# Bad entries are reported at most 60 times a minute; the suite taints the
# kernel, so it boots alone.
xumel_boot_test(mm_fault_bad_pte BOOTARGS "xtest=mm_bad_pte"
  EXPECT "BUG: Bad page map: 1 messages suppressed")
# A kernel access to a missing user mapping without a fix-up oopses.
xumel_boot_test(mm_fault_oops BOOTARGS "xtest=mm_fault_oops"
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "Unable to handle kernel paging request for data at address 0x10001010"
         "Oops: Kernel access of bad area, sig: 11"
  REJECT "the load returned")
xumel_boot_test(mm_fault_bench BOOTARGS "xtest=mm_fault_bench"
  EXPECT "bench: anonymous write fault: [0-9]+ instructions")
