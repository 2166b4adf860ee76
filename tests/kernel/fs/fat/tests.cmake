# FAT time stamps: the encoding cases, the 1980 floor, the time zone.
xumel_boot_test(fs_fat_time BOOTARGS "xtest=fat_time")
