xumel_boot_test(drivers_of_fdt BOOTARGS "xtest=fdt")
