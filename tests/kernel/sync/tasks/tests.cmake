xumel_boot_test(sync_tasks BOOTARGS "xtest=sync_tasks" TIMEOUT 120)
