xumel_user_program(drivers/serial/serial_test)
xumel_user_test(user_drivers_serial PROGRAMS drivers/serial/serial_test)
# Waits for exec: the kernel does not run programs yet.
set_tests_properties(user_drivers_serial PROPERTIES DISABLED TRUE)
