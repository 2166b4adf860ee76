# System V IPC: the common layer, message queues, semaphore sets and shared memory.
xumel_boot_test(ipc BOOTARGS "xtest=ipc,ipc_msg,ipc_sem,ipc_shm" TIMEOUT 60)
