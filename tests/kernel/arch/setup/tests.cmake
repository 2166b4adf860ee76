# The early device-tree scan, the machine set-up and the early console.
xumel_boot_test(arch_prom BOOTARGS "xtest=prom")
xumel_boot_test(arch_setup BOOTARGS "xtest=cpuinfo,udbg,legacy_serial")
# mem= at boot: below RAM, below the blob (which must move), above RAM, and not a size.
xumel_boot_test(arch_prom_mem100 BOOTARGS "xtest=prom_mem mem=100M")
xumel_boot_test(arch_prom_mem20 BOOTARGS "xtest=prom_mem mem=20M")
xumel_boot_test(arch_prom_mem_large BOOTARGS "xtest=prom_mem mem=1G")
xumel_boot_test(arch_prom_mem_bad BOOTARGS "xtest=prom_mem mem=abc")
# "udbg-immortal" keeps the early console after a real one arrives.
xumel_boot_test(arch_udbg_immortal BOOTARGS "xtest=udbg udbg-immortal")
# The product initramfs placed by the boot monitor and named by the tree;
# retain_initrd keeps the image in place once it is unpacked.
xumel_boot_test(arch_prom_initrd BOOTARGS "xtest=prom_initrd retain_initrd"
  INITRD ${XUMEL_PRODUCT_INITRAMFS})
