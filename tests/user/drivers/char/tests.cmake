xumel_user_program(drivers/char/pty_test)
xumel_user_test(user_drivers_char PROGRAMS drivers/char/pty_test)
# Waits for exec: the kernel does not run programs yet.
set_tests_properties(user_drivers_char PROPERTIES DISABLED TRUE)
