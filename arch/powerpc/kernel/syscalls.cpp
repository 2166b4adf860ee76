// The processor's own forms of system calls: the mmap entries, whose
// offset is in bytes or in 4 KB pages, select with its argument block, the
// file-advice order, the three forms of uname, and the System V IPC
// multiplexer.
#include <asm/page.h>
#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/ipc.h>
#include <xumel/mman.h>
#include <xumel/poll.h>
#include <xumel/string.h>
#include <xumel/syscalls.h>
#include <xumel/time.h>
#include <xumel/utsname.h>
#include "syscalls_internal.h"

extern "C" long sys_mmap(unsigned long addr, size_t len, unsigned long prot, unsigned long flags,
                         unsigned long fd, unsigned long offset) {
    if (prot > 15 || (offset & ~PAGE_MASK))
        return -EINVAL;
    return mmap_syscall_body(addr, len, prot, flags, fd, offset >> PAGE_SHIFT);
}

extern "C" long sys_mmap2(unsigned long addr, size_t len, unsigned long prot, unsigned long flags,
                          unsigned long fd, unsigned long pgoff) {
    if (prot > 15)
        return -EINVAL;
    return mmap_syscall_body(addr, len, prot, flags, fd, pgoff);
}

// The first n bytes of the name record.
static long uname_copy(void *buf, size_t n) {
    rwsem_read_guard g(&uts_sem);
    return copy_to_user(buf, utsname(), n) ? -EFAULT : 0;
}

extern "C" long sys_uname(new_utsname *name) { return uname_copy(name, sizeof(*name)); }

// Without the domain name.
extern "C" long sys_olduname(void *name) { return uname_copy(name, 5 * UTS_FIELD_LEN); }

// Five fields of 9 bytes: the first 8 characters of each and a NUL.
extern "C" long sys_oldolduname(void *name) {
    char old[5][9] = {};
    {
        rwsem_read_guard g(&uts_sem);
        const new_utsname *u = utsname();
        const char *fields[5] = { u->sysname, u->nodename, u->release, u->version, u->machine };
        for (int i = 0; i < 5; i++)
            memcpy(old[i], fields[i], 8);
    }
    return copy_to_user(name, old, sizeof(old)) ? -EFAULT : 0;
}

// call: the operation in the low 16 bits, the record version above.
extern "C" long sys_ipc(unsigned int call, int first, unsigned long second, unsigned long third,
                        void *ptr, long fifth) {
    int version = call >> 16;
    switch (call & 0xffff) {
    case IPCCALL_SEMOP:
        return sem_timed_op_syscall(first, (sembuf *)ptr, second, nullptr);
    case IPCCALL_SEMTIMEDOP:
        return sem_timed_op_syscall(first, (sembuf *)ptr, second, (const timespec *)fifth);
    case IPCCALL_SEMGET:
        return sem_get_syscall(first, (int)second, (int)third);
    case IPCCALL_SEMCTL: {
        // The fourth argument is the word ptr points to.
        unsigned long arg;
        if (!ptr)
            return -EINVAL;
        if (get_user(arg, (unsigned long *)ptr))
            return -EFAULT;
        return sem_control_syscall(first, (int)second, (int)third, arg);
    }
    case IPCCALL_MSGSND:
        return msg_send_syscall(first, ptr, second, (int)third);
    case IPCCALL_MSGRCV:
        if (version == 0) {
            // ptr holds the message buffer and the type.
            struct {
                void *msgp;
                long msgtyp;
            } kludge;
            if (!ptr)
                return -EINVAL;
            if (copy_from_user(&kludge, ptr, sizeof(kludge)))
                return -EFAULT;
            return msg_receive_syscall(first, kludge.msgp, second, kludge.msgtyp, (int)third);
        }
        return msg_receive_syscall(first, ptr, second, fifth, (int)third);
    case IPCCALL_MSGGET:
        return msg_get_syscall(first, (int)second);
    case IPCCALL_MSGCTL:
        return msg_control_syscall(first, (int)second, ptr);
    case IPCCALL_SHMAT: {
        // The address attached goes to the word third names.
        unsigned long raddr;
        long ret = shm_attach(first, ptr, (int)second, &raddr);
        if (ret)
            return ret;
        return put_user(raddr, (unsigned long *)third);
    }
    case IPCCALL_SHMDT:
        return shm_detach_syscall(ptr);
    case IPCCALL_SHMGET:
        return shm_get_syscall(first, second, (int)third);
    case IPCCALL_SHMCTL:
        return shm_control_syscall(first, (int)second, ptr);
    default:
        return -ENOSYS;
    }
}

// The old select (call 82): n above 4095 is the address of a block of the
// five arguments. The new one (142) is the plain call.
extern "C" long ppc_select(int n, void *inp, void *outp, void *exp, timeval *tvp) {
    if ((unsigned int)n > 4095) {
        unsigned long block[5];
        if (copy_from_user(block, (const void *)(unsigned long)n, sizeof(block)))
            return -EFAULT;
        n = (int)block[0];
        inp = (void *)block[1];
        outp = (void *)block[2];
        exp = (void *)block[3];
        tvp = (timeval *)block[4];
    }
    return sys_select(n, (u32 *)inp, (u32 *)outp, (u32 *)exp, tvp);
}

// The advice comes before the 64-bit offset and length, which come as
// register pairs.
extern "C" long ppc_fadvise64_64(int fd, int advice, u32 offset_high, u32 offset_low,
                                 u32 len_high, u32 len_low) {
    return file_advise_syscall(fd, (loff_t)((u64)offset_high << 32 | offset_low),
                               (loff_t)((u64)len_high << 32 | len_low), advice);
}
