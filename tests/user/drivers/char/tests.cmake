xumel_user_program(drivers/char/pty_test)
xumel_user_test(user_drivers_char PROGRAMS drivers/char/pty_test)
