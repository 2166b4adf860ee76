xumel_boot_test(softirq BOOTARGS "xtest=softirq" EXPECT "softirq 7 raised without a handler")
xumel_boot_test(softirq_inline BOOTARGS "xtest=softirq_inline softirq-preempt=off")
xumel_boot_test(timer_wheel BOOTARGS "xtest=timer_wheel" TIMEOUT 180
  EXPECT "BUG: unbalanced timer-handler preempt count in ")
