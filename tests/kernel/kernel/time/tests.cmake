# These two check the periodic tick and switching to clock sources that
# high-resolution mode refuses: the tick stays periodic.
xumel_boot_test(time_clocksource BOOTARGS "xtest=clocksource highres=off"
  EXPECT "Switching to clocksource timebase"
         "Switching to clocksource fake_a")
xumel_boot_test(time_timekeeping BOOTARGS "xtest=timekeeping")
xumel_boot_test(time_tick BOOTARGS "xtest=tick highres=off"
  EXPECT "CE: fake_better increasing min_delta_ns to 5000 nsec"
         "CE: fake_better increasing min_delta_ns to 7500 nsec"
         "Clockevents: could not switch to one-shot mode: fake_dummy is not functional.")
xumel_boot_test(timer_wheel BOOTARGS "xtest=timer_wheel" TIMEOUT 180
  EXPECT "BUG: unbalanced timer-handler preempt count in ")
xumel_boot_test(time_calls BOOTARGS "xtest=time_calls")
# The leap-second cases wait for midnight on the running clock.
xumel_boot_test(ntp BOOTARGS "xtest=ntp" TIMEOUT 240
  EXPECT "Clock: inserting leap second 23:59:60 UTC")
xumel_boot_test(timer_list BOOTARGS "xtest=timer_list")
xumel_boot_test(posix_timers BOOTARGS "xtest=posix_timers")
# Busy threads use up to 4 s of CPU time (the CPU limit case).
xumel_boot_test(cpu_timers BOOTARGS "xtest=cpu_timers" TIMEOUT 120)
xumel_boot_test(itimers BOOTARGS "xtest=itimers")
xumel_boot_test(timecompare BOOTARGS "xtest=timecompare")
