# The MPC I2C controller, on the board's controller and clock chip.
xumel_boot_test(drivers_i2c_mpc BOOTARGS "xtest=i2c_mpc")
