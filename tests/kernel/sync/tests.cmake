xumel_boot_test(sync_primitives BOOTARGS "xtest=wait,completion,mutex,semaphore,rwsem")
