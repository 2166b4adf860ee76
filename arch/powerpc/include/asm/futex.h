// Atomic operations on user futex words: reserved loads and conditional
// stores whose faults take the exception-table fix-up. Callers disable page
// faults, so a missing page comes back as -EFAULT at once.
#pragma once

#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/futex.h>
#include <xumel/types.h>

static inline bool futex_user_word_ok(const u32 *uaddr) {
    return __access_ok((unsigned long)uaddr, sizeof(u32), USER_ADDR_LIMIT);
}

// Stores newval at uaddr if it holds oldval; *uval gets the value found.
// 0 or -EFAULT.
static inline int futex_atomic_cmpxchg_inatomic(u32 *uval, u32 *uaddr, u32 oldval, u32 newval) {
    int ret = 0;
    u32 prev = 0;
    asm volatile("1:\tlwarx %1,0,%3\n"
                 "\tcmpw 0,%1,%4\n"
                 "\tbne- 3f\n"
                 "2:\tstwcx. %5,0,%3\n"
                 "\tbne- 1b\n"
                 "3:\n" UACCESS_FIXUP_SECTION
                 "4:\tli %0,%6\n"
                 "\tb 3b\n"
                 ".popsection\n" EX_TABLE_ASM("1b", "4b") EX_TABLE_ASM("2b", "4b")
                 : "+r"(ret), "=&r"(prev), "+m"(*uaddr)
                 : "b"(uaddr), "r"(oldval), "r"(newval), "i"(-EFAULT)
                 : "cr0", "memory");
    *uval = prev;
    return ret;
}

#define __futex_atomic_op(insn, ret, oldval, uaddr, oparg)                       \
    asm volatile("1:\tlwarx %0,0,%2\n"                                          \
                 "\t" insn "\n"                                                 \
                 "2:\tstwcx. %1,0,%2\n"                                         \
                 "\tbne- 1b\n"                                                  \
                 "\tli %1,0\n"                                                  \
                 "3:\n" UACCESS_FIXUP_SECTION                                   \
                 "4:\tli %1,%3\n"                                               \
                 "\tb 3b\n"                                                     \
                 ".popsection\n" EX_TABLE_ASM("1b", "4b") EX_TABLE_ASM("2b", "4b") \
                 : "=&r"(oldval), "=&r"(ret)                                    \
                 : "b"(uaddr), "i"(-EFAULT), "r"(oparg)                         \
                 : "cr0", "memory")

// Wake-op: applies the operation encoded_op packs to the word at uaddr and
// compares the old value: 1 or 0, -EFAULT, or -ENOSYS for an unknown
// operation or comparison (the word is then left alone).
static inline int futex_atomic_op_inuser(u32 encoded_op, u32 *uaddr) {
    int op = (encoded_op >> 28) & 7;
    int cmp = (encoded_op >> 24) & 15;
    int oparg = (int)(encoded_op << 8) >> 20;
    int cmparg = (int)(encoded_op << 20) >> 20;
    if (encoded_op & ((u32)FUTEX_OP_OPARG_SHIFT << 28))
        oparg = 1 << (oparg & 31);
    if (cmp > FUTEX_OP_CMP_GE)
        return -ENOSYS;
    if (!futex_user_word_ok(uaddr))
        return -EFAULT;

    int ret, oldval = 0;
    switch (op) {
    case FUTEX_OP_SET:
        __futex_atomic_op("mr %1,%4", ret, oldval, uaddr, oparg);
        break;
    case FUTEX_OP_ADD:
        __futex_atomic_op("add %1,%0,%4", ret, oldval, uaddr, oparg);
        break;
    case FUTEX_OP_OR:
        __futex_atomic_op("or %1,%0,%4", ret, oldval, uaddr, oparg);
        break;
    case FUTEX_OP_ANDN:
        __futex_atomic_op("andc %1,%0,%4", ret, oldval, uaddr, oparg);
        break;
    case FUTEX_OP_XOR:
        __futex_atomic_op("xor %1,%0,%4", ret, oldval, uaddr, oparg);
        break;
    default:
        return -ENOSYS;
    }
    if (ret)
        return ret;
    switch (cmp) {
    case FUTEX_OP_CMP_EQ:
        return oldval == cmparg;
    case FUTEX_OP_CMP_NE:
        return oldval != cmparg;
    case FUTEX_OP_CMP_LT:
        return oldval < cmparg;
    case FUTEX_OP_CMP_LE:
        return oldval <= cmparg;
    case FUTEX_OP_CMP_GT:
        return oldval > cmparg;
    default:
        return oldval >= cmparg;
    }
}
