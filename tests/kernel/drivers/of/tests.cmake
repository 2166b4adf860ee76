xumel_boot_test(drivers_of_fdt BOOTARGS "xtest=fdt")
xumel_boot_test(drivers_of_base BOOTARGS "xtest=of")
xumel_boot_test(drivers_of_address BOOTARGS "xtest=of_address")
xumel_boot_test(drivers_of_platform BOOTARGS "xtest=of_platform")
