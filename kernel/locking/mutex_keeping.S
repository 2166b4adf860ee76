/*
 * The entries of the mutex's inline paths into the rest of the lock and
 * the unlock (kernel/locking/mutex.cpp): reached by a bl from inline
 * assembly with the lock in r3 and the saved interrupt state in r4, they
 * keep every register but LR, so that a mutex taken in line costs its
 * caller no registers kept across a call.
 */
#include <asm/keeping_call.h>

KEEPING_CALL(mutex_lock_rest_keeping, mutex_lock_rest)
KEEPING_CALL(mutex_unlock_rest_keeping, mutex_unlock_rest)
