# The serial core and the 8250 driver on the board's UARTs (ttyS1 in
# loop-back mode).
xumel_boot_test(drivers_serial BOOTARGS "xtest=serial_core,serial_polled,u8250,serial_tty 8250.nr_uarts=5"
  EXPECT "^serial tty: written on ttyS0\r?$" "^serial tty: console while ttyS0 is open\r?$"
         "^serial tty: console after ttyS0 closed\r?$")
