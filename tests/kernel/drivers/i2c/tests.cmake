# I2C: transfers and the SMBus emulation, the non-blocking queue.
xumel_boot_test(drivers_i2c_smbus BOOTARGS "xtest=smbus,i2c_nb")
xumel_boot_test(drivers_i2c_core BOOTARGS "xtest=i2c_core")
