# CFI probing and the Intel/Sharp command set on the chip register model;
# the window's block moves on RAM.
xumel_boot_test(drivers_mtd_cfi BOOTARGS "xtest=cfi_probe,cfi_intel,chipreg")
