// Owner-less reader-writer semaphores and their anon_ entry points.
//
// Stand-in until the scheduler can put a task to sleep: only the start-up
// task runs, so a down never has to wait; the operations keep the holder
// count and the wait lock as the real semaphore will, and a down that would
// have to queue is a broken invariant.
#include <xumel/bug.h>
#include <xumel/rwsem.h>

extern "C" void __init_anon_rwsem(anon_rwsem *sem, const char *name, void *key) {
    sem->activity = 0;
    __spin_lock_init(&sem->wait_lock, "&sem->wait_lock");
    sem->wait_list.next = sem->wait_list.prev = &sem->wait_list;
}

static bool rwsem_queue_empty(anon_rwsem *sem) { return sem->wait_list.next == &sem->wait_list; }

extern "C" int __down_read_trylock(anon_rwsem *sem) {
    irq_spin_guard g(&sem->wait_lock);
    if (sem->activity >= 0 && rwsem_queue_empty(sem)) {
        sem->activity++;
        return 1;
    }
    return 0;
}

extern "C" int __down_write_trylock(anon_rwsem *sem) {
    irq_spin_guard g(&sem->wait_lock);
    if (sem->activity == 0 && rwsem_queue_empty(sem)) {
        sem->activity = -1;
        return 1;
    }
    return 0;
}

extern "C" void __down_read(anon_rwsem *sem) { BUG_ON(!__down_read_trylock(sem)); }
extern "C" void __down_write_nested(anon_rwsem *sem, int subclass) {
    BUG_ON(!__down_write_trylock(sem));
}
extern "C" void __down_write(anon_rwsem *sem) { __down_write_nested(sem, 0); }

extern "C" void __up_read(anon_rwsem *sem) {
    irq_spin_guard g(&sem->wait_lock);
    sem->activity--;
}

extern "C" void __up_write(anon_rwsem *sem) {
    irq_spin_guard g(&sem->wait_lock);
    sem->activity = 0;
}

extern "C" void __downgrade_write(anon_rwsem *sem) {
    irq_spin_guard g(&sem->wait_lock);
    sem->activity = 1;
}

extern "C" int anon_rwsem_is_locked(anon_rwsem *sem) {
    if (!spin_trylock(&sem->wait_lock))
        return 1;
    int ret = sem->activity != 0;
    spin_unlock(&sem->wait_lock);
    return ret;
}

extern "C" void anon_down_read(anon_rwsem *sem) { __down_read(sem); }
extern "C" int anon_down_read_trylock(anon_rwsem *sem) { return __down_read_trylock(sem); }
extern "C" void anon_up_read(anon_rwsem *sem) { __up_read(sem); }
extern "C" void anon_down_write(anon_rwsem *sem) { __down_write(sem); }
extern "C" int anon_down_write_trylock(anon_rwsem *sem) { return __down_write_trylock(sem); }
extern "C" void anon_up_write(anon_rwsem *sem) { __up_write(sem); }
extern "C" void anon_downgrade_write(anon_rwsem *sem) { __downgrade_write(sem); }
