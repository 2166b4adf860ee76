xumel_user_program(drivers/rtc/rtc_test)
xumel_user_test(user_drivers_rtc PROGRAMS drivers/rtc/rtc_test)
