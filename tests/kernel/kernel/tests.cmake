xumel_boot_test(kernel_printk BOOTARGS "xtest=printk")
# The early options are parsed before the first console: their reports are
# checked in the ring.
xumel_boot_test(kernel_log_buf_len BOOTARGS "xtest=printk_bufsize ignore_loglevel log_buf_len=100000")
xumel_boot_test(kernel_console_cmdline BOOTARGS "xtest=console_cmdline"
  EXPECT "console \\[xtser1\\] enabled, bootconsole disabled")
xumel_boot_test(kernel_ksymtab BOOTARGS "xtest=ksymtab")
xumel_boot_test(kernel_pid BOOTARGS "xtest=pid")
xumel_boot_test(kernel_kthread BOOTARGS "xtest=kthread")
xumel_boot_test(kernel_cred BOOTARGS "xtest=cred")
xumel_boot_test(kernel_capability BOOTARGS "xtest=capability")
# The console layer on empty console lists of its own; what each case
# printed is shown on the board's console afterwards.
xumel_boot_test(kernel_console_full BOOTARGS "xtest=console_full"
  EXPECT "^console \\[xtreal0\\] enabled, bootconsole disabled$"
         "^console \\[xtnone3\\] not found: no such console registered$")
xumel_boot_test(kernel_notifier BOOTARGS "xtest=notifier")
xumel_boot_test(kernel_panic BOOTARGS "xtest=panic")
# A deliberate panic: the exact panic line, the notifiers after it, then the
# restart after the 1-second timeout ends the run.
xumel_boot_test(kernel_panic_now BOOTARGS "xtest=panic_now" TIMEOUT 60
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "^Kernel panic - not syncing: xtest deliberate panic$"
         "xtest: panic notifier event 0: xtest deliberate panic"
         "Rebooting in 1 seconds\\.\\."
  REJECT "^xtest: [0-9]+ passed")
# The lock entry points: interrupt, softirq and preemption state of every
# form, the trylocks, the lock text, and the one-processor cross call.
xumel_boot_test(lib_lock_entry BOOTARGS "xtest=lock_entry")
xumel_boot_test(sched_core BOOTARGS "xtest=sched_core"
  EXPECT "BUG: scheduling while atomic: atomic/0x00000001/100, CPU#0\nModules linked in:"
  EXPECT "bad: scheduling from the idle thread!")
xumel_boot_test(sched_fair BOOTARGS "xtest=sched_fair" TIMEOUT 120)
xumel_boot_test(sched_rt BOOTARGS "xtest=sched_rt" TIMEOUT 120)
xumel_boot_test(sched_syscalls BOOTARGS "xtest=sched_syscalls")
xumel_boot_test(sched_debug BOOTARGS "xtest=sched_debug")
xumel_boot_test(kernel_sys BOOTARGS "xtest=sys_calls")
xumel_boot_test(sched_load BOOTARGS "xtest=sched_load")
xumel_bench_test(sched_bench SUITES sched_bench)
xumel_bench_test(sched_run_bench SUITES sched_run_bench)
xumel_boot_test(sync_primitives BOOTARGS "xtest=wait,completion,mutex,semaphore,rwsem")
xumel_boot_test(sync_tasks BOOTARGS "xtest=sync_tasks" TIMEOUT 120)
xumel_boot_test(kernel_rtmutex BOOTARGS "xtest=rtmutex" TIMEOUT 60)
xumel_boot_test(kernel_futex BOOTARGS "xtest=futex,futex_pi" TIMEOUT 60)
xumel_bench_test(kernel_futex_bench SUITES futex_bench)
# "highres=" takes only "on" and "off": another value leaves the default on.
xumel_boot_test(hrtimer BOOTARGS "xtest=hrtimer highres=yes" TIMEOUT 90
  EXPECT "hrtimer: interrupt took ")
xumel_boot_test(hrtimer_lowres BOOTARGS "xtest=hrtimer_lowres,vdso_clocks highres=off" TIMEOUT 60)
xumel_boot_test(softirq BOOTARGS "xtest=softirq" EXPECT "softirq 7 raised without a handler")
xumel_boot_test(softirq_inline BOOTARGS "xtest=softirq_inline softirq-preempt=off")
xumel_boot_test(kernel_kallsyms BOOTARGS "xtest=kallsyms")
xumel_bench_test(kernel_kallsyms_bench SUITES kallsyms_bench)
xumel_boot_test(kernel_rcu BOOTARGS "xtest=rcu" EXPECT "Hierarchical RCU implementation.")
xumel_boot_test(kernel_rcu_barrier_softirq BOOTARGS "xtest=rcu_barrier_softirq" TIMEOUT 60
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "^Kernel BUG at " "^Kernel panic - not syncing: Fatal exception"
  REJECT "rcu_barrier returned")
xumel_boot_test(kernel_signal BOOTARGS "xtest=signal")
xumel_boot_test(kernel_signal_deliver BOOTARGS "xtest=signal_deliver")
xumel_boot_test(kernel_signal_calls BOOTARGS "xtest=signal_calls")
xumel_boot_test(kernel_nsproxy BOOTARGS "xtest=nsproxy")
xumel_boot_test(kernel_seccomp BOOTARGS "xtest=seccomp")
xumel_boot_test(kernel_user BOOTARGS "xtest=user")
xumel_bench_test(kernel_signal_bench SUITES signal_bench)
xumel_boot_test(kernel_workqueue BOOTARGS "xtest=workqueue")
xumel_boot_test(kernel_prctl BOOTARGS "xtest=prctl")
xumel_boot_test(kernel_attributes BOOTARGS "xtest=pm_qos,dma_channels,kernel_text,ksysfs"
  EXPECT "Trying to free free DMA1")
# Reboot: the guards, then one boot for each way down, the notifier chain
# first (the suites run from the first program: state 2, running).
# Power-off and restart end QEMU with status 0 (the GPIO power-off line,
# the reset register); a halt spins.
xumel_boot_test(kernel_reboot BOOTARGS "xtest=reboot")
xumel_boot_test(kernel_reboot_power_off BOOTARGS "xtest=reboot_power_off"
  RUNNER_ARGS --no-suites
  EXPECT "^xtest: reboot event 3 command - state 2$"
         "^xtest: power-off hook state 4 async call done 1$"
         "^Power down\\.$"
  REJECT "System Halted" "xtest: [0-9]+ passed")
xumel_boot_test(kernel_reboot_restart BOOTARGS "xtest=reboot_restart"
  RUNNER_ARGS --no-suites
  EXPECT "^xtest: reboot event 1 command standby state 2$"
         "^Restarting system with command 'standby'\\.$"
  REJECT "System Halted" "xtest: [0-9]+ passed")
xumel_boot_test(kernel_reboot_orderly_forced BOOTARGS "xtest=reboot_orderly_forced"
  RUNNER_ARGS --no-suites
  EXPECT "^Failed to start orderly shutdown: forcing the issue$"
         "^xtest: reboot event 3 command - state 2$" "^Power down\\.$"
  REJECT "System Halted" "xtest: [0-9]+ passed")
xumel_boot_test(kernel_reboot_ctrl_alt_del BOOTARGS "xtest=reboot_ctrl_alt_del"
  RUNNER_ARGS --no-suites
  EXPECT "^xtest: reboot event 1 command - state 2$" "^Restarting system\\.$"
  REJECT "System Halted" "xtest: [0-9]+ passed")
xumel_boot_test(kernel_reboot_halt BOOTARGS "xtest=reboot_halt"
  RUNNER_ARGS --no-suites --stop-on "System Halted, OK to turn off power"
  EXPECT "^xtest: reboot event 2 command - state 2$" "^System halted\\.$")
xumel_boot_test(kernel_reboot_no_power_off BOOTARGS "xtest=reboot_no_power_off"
  RUNNER_ARGS --no-suites --stop-on "System Halted, OK to turn off power"
  EXPECT "^xtest: reboot event 2 command - state 2$" "^System halted\\.$"
  REJECT "Power down")
# Five "reserve=" pairs of which four are kept, and strict exclusive checks.
xumel_boot_test(kernel_resource BOOTARGS
  "xtest=resource reserve=0x100,0x10,0x200,0x10,0x300,0x10,0x400,0x10,0x500,0x10 iomem=strict")
xumel_boot_test(kernel_fork BOOTARGS "xtest=fork,exit,kmod")
xumel_boot_test(kernel_async BOOTARGS "xtest=async" TIMEOUT 120)
xumel_bench_test(kernel_fork_bench SUITES fork_bench)
# The watchdogs with lowered thresholds: soft lockups after about 3 s of a
# busy CPU, hung tasks after 1 s periods.
xumel_boot_test(kernel_watchdogs BOOTARGS "xtest=watchdogs" TIMEOUT 120)
xumel_boot_test(kernel_watchdog_off BOOTARGS "xtest=watchdog_off nosoftlockup")
xumel_boot_test(kernel_softlockup_panic BOOTARGS "xtest=watchdog_panic softlockup_panic=0x1"
  TIMEOUT 90 RUNNER_ARGS --no-suites --expect-panic
  EXPECT "BUG: soft lockup - CPU#0 stuck for 2s! .xtest-task:"
         "^Kernel panic - not syncing: softlockup: hung tasks$")
xumel_boot_test(kernel_hung_task_panic BOOTARGS "xtest=watchdog_panic hung_task_panic=1"
  TIMEOUT 90 RUNNER_ARGS --no-suites --expect-panic
  EXPECT "INFO: task xtest-hung:[0-9]+ blocked for more than 1 seconds."
         "^Kernel panic - not syncing: hung_task: blocked tasks$")
xumel_boot_test(sysctl BOOTARGS "xtest=sysctl")
