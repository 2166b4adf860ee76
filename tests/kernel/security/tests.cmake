xumel_boot_test(security_commoncap BOOTARGS "xtest=commoncap")
