# "highres=" takes only "on" and "off": another value leaves the default on.
xumel_boot_test(hrtimer BOOTARGS "xtest=hrtimer highres=yes" TIMEOUT 90
  EXPECT "hrtimer: interrupt took ")
xumel_boot_test(hrtimer_lowres BOOTARGS "xtest=hrtimer_lowres highres=off" TIMEOUT 60)
