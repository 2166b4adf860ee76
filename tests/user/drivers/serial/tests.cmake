xumel_user_program(drivers/serial/serial_test)
xumel_user_program(drivers/serial/console_test)
xumel_user_test(user_drivers_serial PROGRAMS drivers/serial/serial_test drivers/serial/console_test
  RUNNER_ARGS --type "^console: type a line" "helo\\x7flo world\\n"
              --type "^console: type the interrupt" "\\x03"
  EXPECT "helo\\x08 \\x08lo world" "console: read 'hello world'" "\\^C" "console: interrupted")
