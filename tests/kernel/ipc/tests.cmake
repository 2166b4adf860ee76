# System V IPC: the common layer, message queues and semaphore sets.
xumel_boot_test(ipc BOOTARGS "xtest=ipc,ipc_msg,ipc_sem" TIMEOUT 60)
