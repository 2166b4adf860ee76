# The process, scheduler, time and futex calls from user space, signals
# seen by real handlers (with the registers of a call that takes one in
# their context), and the process life cycle (wait statuses, fork, a
# vfork clone, threads, orphans), one image.
xumel_user_program(kernel/sys_test)
xumel_user_program(kernel/sched_test)
xumel_user_program(kernel/time/time_test)
xumel_user_program(kernel/signal_test)
xumel_user_program(kernel/process_test)
xumel_user_program(kernel/futex_test)
xumel_user_program(kernel/syscall_regs_test)
xumel_user_test(user_kernel PROGRAMS kernel/sys_test kernel/sched_test kernel/time/time_test
  kernel/signal_test kernel/process_test kernel/futex_test kernel/syscall_regs_test TIMEOUT 180
  EXPECT "^Clock: inserting leap second 23:59:60 UTC\r?$"
         "^INFO: task sys_test:[0-9]+ blocked for more than 1 seconds\\.\r?$"
  REJECT "cut here" "^BUG" "Badness at" "Bad page" "Unable to handle kernel")
# Every system call with hostile arguments, then root and unprivileged
# workers making random calls at once; the console must show no kernel
# report, and nothing the calls did may be left after them. Two boards of
# half a minute each, the second with another seed; the long run (a third
# seed, 30 minutes of workers) is for `make fuzz` and `make soak`.
xumel_user_program(kernel/syscall_fuzz)
set(fuzz_reject REJECT "cut here" "^BUG" "Badness at" "Bad page" "Unable to handle kernel"
  "Kernel panic")
xumel_user_test(user_kernel_fuzz PROGRAMS kernel/syscall_fuzz TIMEOUT 600 BOOTARGS "fuzz_time=20"
  ${fuzz_reject})
xumel_user_test(user_kernel_fuzz_seed2 PROGRAMS kernel/syscall_fuzz TIMEOUT 600
  BOOTARGS "fuzz_seed=0x0b0a7d02 fuzz_time=20" ${fuzz_reject})
xumel_user_test(user_kernel_fuzz_long PROGRAMS kernel/syscall_fuzz TIMEOUT 5400 LABELS soak fuzz
  BOOTARGS "fuzz_seed=0x0c0ffee5 fuzz_rounds=512 fuzz_mixed=32768 fuzz_time=1800"
  ${fuzz_reject})
# Reading the clocks by system call and through the vDSO; the futex
# wait/wake round trip between two threads.
xumel_user_program(kernel/time/time_bench)
xumel_user_program(kernel/futex_bench)
xumel_user_test(user_kernel_time_bench PROGRAMS kernel/time/time_bench kernel/futex_bench
  LABELS bench EXPECT "bench: [^:]+: [0-9]+ instructions, floor [0-9]+")
