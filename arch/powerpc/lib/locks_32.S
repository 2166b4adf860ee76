/*
 * The lock checking layer's entries for the inline lock paths. The
 * inline paths reach them by a bl from inline assembly with the lock in r3;
 * they keep every register but LR, so that a lock taken inline costs its
 * caller no registers kept across a call. Like the checking layer they
 * call, they lie outside the lock text.
 */
#include <asm/keeping_call.h>

KEEPING_CALL(spinlock_debug_lock_keeping, spinlock_debug_lock)
KEEPING_CALL(spinlock_debug_unlock_keeping, spinlock_debug_unlock)
KEEPING_CALL(rwlock_debug_read_lock_keeping, rwlock_debug_read_lock)
KEEPING_CALL(rwlock_debug_read_unlock_keeping, rwlock_debug_read_unlock)
KEEPING_CALL(rwlock_debug_write_lock_keeping, rwlock_debug_write_lock)
KEEPING_CALL(rwlock_debug_write_unlock_keeping, rwlock_debug_write_unlock)
