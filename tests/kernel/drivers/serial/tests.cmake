# The serial core and the 8250 driver on the board's UARTs (ttyS1 in
# loop-back mode).
xumel_boot_test(drivers_serial BOOTARGS "xtest=serial_core,serial_polled,u8250,serial_tty")
