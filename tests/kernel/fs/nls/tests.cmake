# The character-set registry, the built-in sets and the Unicode conversions.
xumel_boot_test(fs_nls BOOTARGS "xtest=nls")
