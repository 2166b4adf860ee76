// Futexes: 32-bit user words that tasks wait on and wake each other
// through, the priority-inheriting and robust forms, and the robust list
// a thread names in its own memory (kernel/futex.cpp, kernel/futex_pi.cpp).
#pragma once

#include <xumel/types.h>

struct task_struct;
struct timespec;

// Commands of sys_futex, and the flags added to them.
enum : int {
    FUTEX_WAIT = 0,
    FUTEX_WAKE = 1,
    FUTEX_FD = 2, // not supported
    FUTEX_REQUEUE = 3,
    FUTEX_CMP_REQUEUE = 4,
    FUTEX_WAKE_OP = 5,
    FUTEX_LOCK_PI = 6,
    FUTEX_UNLOCK_PI = 7,
    FUTEX_TRYLOCK_PI = 8,
    FUTEX_WAIT_BITSET = 9,
    FUTEX_WAKE_BITSET = 10,
    FUTEX_WAIT_REQUEUE_PI = 11,
    FUTEX_CMP_REQUEUE_PI = 12,
    FUTEX_PRIVATE_FLAG = 0x80,
    FUTEX_CLOCK_REALTIME = 0x100,
    FUTEX_CMD_MASK = ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME),
};

#define FUTEX_BITSET_MATCH_ANY 0xffffffffu

// The word of the priority-inheriting and robust protocols.
#define FUTEX_WAITERS 0x80000000u
#define FUTEX_OWNER_DIED 0x40000000u
#define FUTEX_TID_MASK 0x3fffffffu

// Wake-op: the operation and comparison packed in val3.
enum : int {
    FUTEX_OP_SET = 0,
    FUTEX_OP_ADD = 1,
    FUTEX_OP_OR = 2,
    FUTEX_OP_ANDN = 3,
    FUTEX_OP_XOR = 4,
    FUTEX_OP_OPARG_SHIFT = 8, // the argument is a shift count
    FUTEX_OP_CMP_EQ = 0,
    FUTEX_OP_CMP_NE = 1,
    FUTEX_OP_CMP_LT = 2,
    FUTEX_OP_CMP_LE = 3,
    FUTEX_OP_CMP_GT = 4,
    FUTEX_OP_CMP_GE = 5,
};
#define FUTEX_OP(op, oparg, cmp, cmparg)                                                      \
    ((((u32)(op) & 0xf) << 28) | (((u32)(cmp) & 0xf) << 24) | (((u32)(oparg) & 0xfff) << 12) | \
     ((u32)(cmparg) & 0xfff))

// The robust list head and entries, in user memory.
struct robust_list {
    robust_list *next;
};
struct robust_list_head {
    robust_list list;
    long futex_offset; // from an entry to its futex word
    robust_list *list_op_pending;
};
static_assert(sizeof(robust_list_head) == 12);

// The most entries the walk at exit handles.
#define ROBUST_LIST_LIMIT 2048

extern "C" {
long sys_futex(u32 *uaddr, int op, u32 val, timespec *utime, u32 *uaddr2, u32 val3);
long sys_set_robust_list(robust_list_head *head, size_t len);
long sys_get_robust_list(int pid, robust_list_head **head_ptr, size_t *len_ptr);
}
