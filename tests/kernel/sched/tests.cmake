xumel_boot_test(sched_core BOOTARGS "xtest=sched_core"
  EXPECT "BUG: scheduling while atomic: atomic/0x00000001/100, CPU#0"
  EXPECT "bad: scheduling from the idle thread!")
xumel_boot_test(sched_fair BOOTARGS "xtest=sched_fair" TIMEOUT 120)
xumel_boot_test(sched_rt BOOTARGS "xtest=sched_rt" TIMEOUT 120)
xumel_boot_test(sched_load BOOTARGS "xtest=sched_load")
xumel_boot_test(sched_bench BOOTARGS "xtest=sched_bench" EXPECT "bench: wake-up plus switch")
