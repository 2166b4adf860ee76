xumel_boot_test(lib_vsprintf BOOTARGS "xtest=vsprintf")
xumel_boot_test(lib_string BOOTARGS "xtest=string")
xumel_boot_test(lib_div64 BOOTARGS "xtest=div64")
