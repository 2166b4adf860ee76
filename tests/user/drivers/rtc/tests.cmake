xumel_user_program(drivers/rtc/rtc_test)
# Without -icount: the emulated chip keeps the host's time, and the system
# time set from it at start-up must keep pace with it, which board time
# under -icount does not on a loaded host.
xumel_user_test(user_drivers_rtc PROGRAMS drivers/rtc/rtc_test RUNNER_ARGS --icount=)
