# Number and option parsing, bitmaps and the small library helpers.
xumel_boot_test(lib_bitmap BOOTARGS "xtest=bitmap")
xumel_boot_test(lib_cmdline BOOTARGS "xtest=cmdline")
xumel_boot_test(lib_parser BOOTARGS "xtest=parser")
xumel_boot_test(lib_helpers BOOTARGS "xtest=helpers")
