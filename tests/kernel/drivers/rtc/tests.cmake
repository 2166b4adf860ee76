# The real-time clock: calendar arithmetic.
xumel_boot_test(drivers_rtc_lib BOOTARGS "xtest=rtc_lib,rtc_core")
# The DS1307 family on emulated chips.
xumel_boot_test(drivers_rtc_ds1307 BOOTARGS "xtest=ds1307")
