# The real-time clock: calendar arithmetic.
xumel_boot_test(drivers_rtc_lib BOOTARGS "xtest=rtc_lib")
