xumel_boot_test(drivers_gpio_gpiolib BOOTARGS "xtest=gpiolib")
