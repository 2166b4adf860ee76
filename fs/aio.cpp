// I/O requests.
//
// Least form until asynchronous I/O exists: the waits and the completion
// of synchronous requests, which the synchronous read and write wrappers
// use when an operation queues or retries.
#include <xumel/aio.h>
#include <xumel/bitops.h>
#include <xumel/export.h>
#include <xumel/irqflags.h>

extern "C" ssize_t wait_on_sync_kiocb(kiocb *iocb) {
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!READ_ONCE(iocb->ki_users))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return (ssize_t)iocb->ki_user_data;
}
EXPORT_KSYM(wait_on_sync_kiocb);

extern "C" void sync_kiocb_wait_kick(kiocb *iocb) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (!test_and_clear_bit(KIF_KICKED, &iocb->ki_flags))
        schedule();
    __set_current_state(TASK_RUNNING);
}

extern "C" int aio_complete(kiocb *iocb, long res, long res2) {
    if (!is_sync_kiocb(iocb))
        return 0;
    iocb->ki_user_data = res;
    irq_off_guard g;
    iocb->ki_users = 0;
    wake_up_process(iocb->ki_obj.tsk);
    return 1;
}
EXPORT_KSYM(aio_complete);
