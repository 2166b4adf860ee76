xumel_user_program(drivers/rtc/rtc_test)
xumel_user_test(user_drivers_rtc PROGRAMS drivers/rtc/rtc_test)
# Waits for exec and the /proc and /sys mounts: the kernel does not run
# programs yet.
set_tests_properties(user_drivers_rtc PROPERTIES DISABLED TRUE)
