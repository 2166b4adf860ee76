// The old-style initial RAM disk: loaded into ram0 from "/initrd.image",
// then either the root itself or the root of a staged start-up program,
// "/xumelrc", run before the real root is mounted.
#include <asm/processor.h>
#include <xumel/bdio.h>
#include <xumel/errno.h>
#include <xumel/fcntl.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/ioctl.h>
#include <xumel/kernel.h>
#include <xumel/mnt_namespace.h>
#include <xumel/namei.h>
#include <xumel/sched.h>
#include <xumel/signal.h>
#include <xumel/syscalls.h>

#include "init_internal.h"

extern "C" {
int initrd_enabled = 1;
int real_root_dev;
}

static int __init no_initrd(char *str) {
    initrd_enabled = 0;
    return 1;
}
__setup("noinitrd", no_initrd);

// The program's thread: without the descriptors of the two roots, in a
// session of its own.
static int __init xumelrc_run(void *arg) {
    static const char *const argv[] = { "xumelrc", nullptr };
    const int *fds = (const int *)arg;
    sys_close(fds[0]);
    sys_close(fds[1]);
    session_create_new();
    return kernel_exec_syscall("/xumelrc", argv, init_envp);
}

// The RAM disk becomes the root while "/xumelrc" runs; the rootfs waits
// under it at "/old".
static void __init initrd_staged_start(void) {
    real_root_dev = (int)new_encode_dev(root_devnum);
    devnode_create("/dev/root.old", Root_RAM0);
    root_fs_mount_try("/dev/root.old", root_mount_flags & ~MS_RDONLY);
    sys_mkdir("/old", 0700);
    int fds[2];
    fds[0] = (int)sys_open("/", O_RDONLY, 0);
    fds[1] = (int)sys_open("/old", O_RDONLY, 0);
    sys_chdir("/root");
    sys_mount(".", "/", nullptr, MS_MOVE, nullptr);
    sys_chroot(".");

    current->flags |= PF_FREEZER_SKIP;
    int pid = kernel_thread(xumelrc_run, fds, SIGCHLD);
    if (pid > 0)
        while (sys_waitpid(-1, nullptr, 0) != pid)
            yield();
    current->flags &= ~PF_FREEZER_SKIP;

    // The RAM disk back under "/old" of the rootfs.
    sys_fchdir(fds[1]);
    sys_mount("/", ".", nullptr, MS_MOVE, nullptr);
    sys_fchdir(fds[0]);
    sys_chroot(".");
    sys_close(fds[1]);
    sys_close(fds[0]);

    dev_t real = new_decode_dev((u32)real_root_dev);
    if (real == Root_RAM0) {
        sys_chdir("/old");
        return;
    }
    root_devnum = real;
    root_device_mount();
    printk(KERN_NOTICE "Trying to move old root to /initrd ... ");
    long err = sys_mount("/old", "/root/initrd", nullptr, MS_MOVE, nullptr);
    if (!err) {
        printk("okay\n");
        return;
    }
    int fd = (int)sys_open("/dev/root.old", O_RDWR, 0);
    printk(err == -ENOENT ? "/initrd does not exist. Ignored.\n" : "failed\n");
    printk(KERN_NOTICE "Unmounting old root\n");
    sys_umount2("/old", MNT_DETACH);
    printk(KERN_NOTICE "Trying to free ramdisk memory ... ");
    if (fd < 0) {
        err = fd;
    } else {
        err = sys_ioctl(fd, BDIO_FLUSH, 0);
        sys_close(fd);
    }
    printk(err ? "failed\n" : "okay\n");
}

// 1 when the RAM disk was loaded and the root is settled by it.
extern "C" int initrd_root_load(void) {
    if (!initrd_enabled) {
        sys_unlink("/initrd.image");
        return 0;
    }
    devnode_create("/dev/ram", Root_RAM0);
    if (ramdisk_image_load("/initrd.image") && root_devnum != Root_RAM0) {
        sys_unlink("/initrd.image");
        initrd_staged_start();
        return 1;
    }
    sys_unlink("/initrd.image");
    return 0;
}
