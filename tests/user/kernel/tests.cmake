# The process, scheduler, time and futex calls from user space, signals
# seen by real handlers and the process life cycle (wait statuses, fork, a
# vfork clone, threads, orphans), one image; last, every system call with
# hostile arguments, after which the console must show no kernel report.
xumel_user_program(kernel/sys_test)
xumel_user_program(kernel/sched_test)
xumel_user_program(kernel/time/time_test)
xumel_user_program(kernel/signal_test)
xumel_user_program(kernel/process_test)
xumel_user_program(kernel/futex_test)
xumel_user_program(kernel/syscall_fuzz)
xumel_user_test(user_kernel PROGRAMS kernel/sys_test kernel/sched_test kernel/time/time_test
  kernel/signal_test kernel/process_test kernel/futex_test kernel/syscall_fuzz TIMEOUT 180
  EXPECT "^Clock: inserting leap second 23:59:60 UTC\r?$"
         "^INFO: task sys_test:[0-9]+ blocked for more than 1 seconds\\.\r?$"
  REJECT "cut here" "^BUG" "Badness at" "Bad page" "Unable to handle kernel")
# Reading the clocks by system call and through the vDSO; the futex
# wait/wake round trip between two threads.
xumel_user_program(kernel/time/time_bench)
xumel_user_program(kernel/futex_bench)
xumel_user_test(user_kernel_time_bench PROGRAMS kernel/time/time_bench kernel/futex_bench
  LABELS bench EXPECT "bench: [^:]+: [0-9]+ instructions, floor [0-9]+")
