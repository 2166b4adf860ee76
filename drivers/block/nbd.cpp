// Network block devices: nbd0 .. nbd15 on major 43, their data on a server
// behind a connected stream socket a client hands over with "set-sock".
// "do-it" holds the session: its caller reads the server's replies while a
// sender thread writes the requests the queue hands over.
#include <net/sock.h>
#include <net/socket.h>
#include <xumel/bdio.h>
#include <xumel/bio.h>
#include <xumel/blkdev.h>
#include <xumel/byteorder.h>
#include <xumel/capability.h>
#include <xumel/device.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/genhd.h>
#include <xumel/highmem.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/list.h>
#include <xumel/moduleparam.h>
#include <xumel/mutex.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/signal.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/timer.h>
#include <xumel/uio.h>
#include <xumel/wait.h>

#include "nbd_internal.h"

#define NBD_MAJOR 43
// Marks an initialised unit: nbd_start() writes it, nbd_stop() clears it, and nbd_ioctl() hits
// BUG_ON when it is absent.
#define NBD_TAG 0x68797548
#define NBD_REQUEST_MAGIC 0x25609513
#define NBD_REPLY_MAGIC 0x67446698
// Segments of a read taken by one receive call.
#define NBD_XMIT_VEC 16

// These numbers go onto the wire as they are, in the request's type field, so they belong to the
// protocol and can't be renumbered.
enum { NBD_CMD_READ = 0, NBD_CMD_WRITE = 1, NBD_CMD_DISC = 2 };

enum : unsigned {
    DBG_IOCTL = 0x004,
    DBG_INIT = 0x010,
    DBG_BLKDEV = 0x100,
    DBG_RX = 0x200,
    DBG_TX = 0x400,
};

// The header in front of each request, big-endian apart from the opaque handle. Without the
// packing the 64-bit field could make the compiler pad the struct from 28 to 32 bytes, and the
// server would lose its place in the stream.
struct nbd_wire_request {
    __be32 magic;
    __be32 type;
    u8 handle[8];
    __be64 from;
    __be32 len;
} __packed;
static_assert(sizeof(nbd_wire_request) == 28);

// The header of each reply. The handle comes back as it was sent and names the request; after a
// successful read the data follows at once.
struct nbd_wire_reply {
    __be32 magic;
    __be32 error;
    u8 handle[8];
};
static_assert(sizeof(nbd_wire_reply) == 16);

// Both sizes are read-only at run time, because nbd_start() derives the unit array and the minor
// numbers from them once. The debug flags are tested at each message, so those may change while
// running.
int nbds_max = 16;
int nbd_max_part;
unsigned nbd_debugflags;
module_param_prefixed("nbd.", nbds_max, nbds_max, int, 0444);
module_param_prefixed("nbd.", max_part, nbd_max_part, int, 0444);
module_param_prefixed("nbd.", debugflags, nbd_debugflags, uint, 0644);

nbd_unit *nbd_dev;
static int part_shift;
// Every device's queue shares it.
static DEFINE_SPINLOCK(nbd_lock);

// The arguments are evaluated only when one of the given flags is set, so they must have no side
// effects.
#define dprintk(flags, fmt...)                                                                          \
    do {                                                                                               \
        if (nbd_debugflags & (flags))                                                                  \
            printk(KERN_DEBUG fmt);                                                                    \
    } while (0)

static const char *nbd_name(const nbd_unit *lo) { return lo->disk->disk_name; }

static const char *nbd_cmd_name(int cmd) {
    switch (cmd) {
    case NBD_CMD_READ:
        return "read";
    case NBD_CMD_WRITE:
        return "write";
    case NBD_CMD_DISC:
        return "disconnect";
    default:
        return "invalid";
    }
}

static const char *nbd_ioctl_name(unsigned cmd) {
    switch (cmd) {
    case NBD_SET_SOCK:
        return "set-sock";
    case NBD_SET_BLKSIZE:
        return "set-blksize";
    case NBD_SET_SIZE:
        return "set-size";
    case NBD_DO_IT:
        return "do-it";
    case NBD_CLEAR_SOCK:
        return "clear-sock";
    case NBD_CLEAR_QUE:
        return "clear-que";
    case NBD_PRINT_DEBUG:
        return "print-debug";
    case NBD_SET_SIZE_BLOCKS:
        return "set-size-blocks";
    case NBD_DISCONNECT:
        return "disconnect";
    case BDIO_SET_RO:
        return "set-read-only";
    case BDIO_FLUSH:
        return "flush-buffer-cache";
    default:
        return "unknown";
    }
}

// Completes the whole request, turning any error count into -EIO. It takes the queue lock itself,
// so callers must not hold it; nbd_queue_request() drops it for that reason.
static void nbd_end_request(request *req) {
    int error = req->errors ? -EIO : 0;
    blkdev_queue *q = req->q;
    dprintk(DBG_BLKDEV, "%s: request %p: %s\n", req->rq_disk->disk_name, req, error ? "failed" : "done");
    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);
    __blk_end_request_all(req, error);
    spin_unlock_irqrestore(q->queue_lock, flags);
}

// Shuts both directions down, which also wakes a peer thread blocked on the socket, and forgets
// the pointer. The reference stays with lo->file and is dropped elsewhere. Pass lock as false when
// the caller already holds tx_lock, since taking the mutex twice would deadlock.
static void nbd_sock_close(nbd_unit *lo, bool lock) NO_THREAD_SAFETY_ANALYSIS {
    if (lock)
        mutex_lock(&lo->tx_lock);
    if (lo->sock) {
        printk(KERN_WARNING "%s: shutting down socket\n", nbd_name(lo));
        kernel_sock_shutdown(lo->sock, 2);
        lo->sock = nullptr;
    }
    if (lock)
        mutex_unlock(&lo->tx_lock);
}

// Timer callback for a send that takes too long. The signal breaks the blocked send, and
// sock_xmit_vec() then finds it pending and closes the socket.
static void nbd_xmit_timeout(unsigned long arg) {
    task_struct *task = (task_struct *)arg;
    printk(KERN_WARNING "nbd: killing hung xmit (%s, pid: %d)\n", task->comm, task->pid);
    force_sig(SIGKILL, task);
}

// Sends or receives the bytes of vec[0..nr) whole: the last call's count,
// or an error.
static int sock_xmit_vec(nbd_unit *lo, bool send, const kvec *vec, unsigned nr, unsigned msg_flags) {
    // At most NBD_XMIT_VEC entries may be passed, as the working copy below has that fixed size. A
    // sender must hold tx_lock, or the bytes of two requests could mix in the stream.
    socket *sock = lo->sock;
    if (unlikely(!sock)) {
        printk(KERN_ERR "%s: Attempted %s on closed socket in sock_xmit\n", nbd_name(lo), send ? "send" : "recv");
        return -EINVAL;
    }
    size_t size = 0;
    for (unsigned i = 0; i < nr; i++)
        size += vec[i].iov_len;
    sigset_t blocked, oldset;
    // Only SIGKILL can interrupt the transfer. Other signals stay pending until the old mask
    // returns, since stopping halfway through a message would leave the stream out of step.
    sigfillset(&blocked);
    sigdelset(&blocked, SIGKILL);
    sigprocmask(SIG_SETMASK, &blocked, &oldset);
    int result;
    size_t done = 0;
    do {
        // What is left, in a copy the socket may use up.
        kvec iov[NBD_XMIT_VEC];
        unsigned n = 0;
        // Rebuilds the vector from the bytes already moved. With entries of 100 and 200 bytes and
        // 150 done, the first is skipped whole, leaving skip at 50, and the second becomes its
        // last 150 bytes.
        size_t skip = done;
        for (unsigned i = 0; i < nr; i++) {
            if (skip >= vec[i].iov_len) {
                skip -= vec[i].iov_len;
                continue;
            }
            iov[n].iov_base = (char *)vec[i].iov_base + skip;
            iov[n].iov_len = vec[i].iov_len - skip;
            skip = 0;
            n++;
        }
        // Memory the socket allocates must not be reclaimed through block I/O: that I/O could land
        // on this very device and wait for the transfer that needs the memory.
        sock->sk->alloc_mode = GFP_NOIO;
        msghdr msg = {};
        msg.msg_flags = msg_flags | MSG_NOSIGNAL;
        if (send) {
            // The timer lives on this stack frame, so del_timer_sync() has to finish before the
            // block ends. Each send call gets a fresh timeout, and receives have none.
            timer_list ti;
            if (lo->xmit_timeout) {
                setup_timer(&ti, nbd_xmit_timeout, (unsigned long)current);
                mod_timer(&ti, jiffies + lo->xmit_timeout);
            }
            result = kernel_sendmsg(sock, &msg, iov, n, size - done);
            if (lo->xmit_timeout)
                del_timer_sync(&ti);
        } else {
            result = kernel_recvmsg(sock, &msg, iov, n, size - done, msg.msg_flags);
        }
        // Checked before the result, so a signal ends the transfer with -EINTR even when the call
        // moved some bytes. The signal is taken off the queue here. The socket is closed because
        // the stream may have stopped in the middle of a message.
        if (signal_pending(current)) {
            siginfo info;
            spin_lock_irq(&current->handlers->siglock);
            int sig = dequeue_signal(current, &current->blocked_mask, &info);
            spin_unlock_irq(&current->handlers->siglock);
            printk(KERN_WARNING "nbd (pid %d: %s) got signal %d\n", current->pid, current->comm, sig);
            result = -EINTR;
            // A sender already holds tx_lock and a receiver does not, hence the inverted flag.
            nbd_sock_close(lo, !send);
            break;
        }
        // Zero bytes means that the peer has closed the connection. It becomes -EPIPE so that
        // callers can treat any result above 0 as success.
        if (result <= 0) {
            if (result == 0)
                result = -EPIPE;
            break;
        }
        done += (size_t)result;
    } while (done < size);
    sigprocmask(SIG_SETMASK, &oldset, nullptr);
    return result;
}

static int sock_xmit(nbd_unit *lo, bool send, void *buf, int size, unsigned msg_flags) {
    kvec iov = {buf, (size_t)size};
    return sock_xmit_vec(lo, send, &iov, 1, msg_flags);
}

// The page may be in high memory, so it is mapped just for the length of the send.
static int sock_send_bvec(nbd_unit *lo, biovec *bv, unsigned flags) {
    void *kaddr = kmap(bv->bv_page);
    int result = sock_xmit(lo, true, (char *)kaddr + bv->bv_offset, (int)bv->bv_len, flags);
    kunmap(bv->bv_page);
    return result;
}

// A read's data straight into its segments' pages, up to NBD_XMIT_VEC
// segments a receive call: on a failure, the result of the call that broke.
static int nbd_recv_data(nbd_unit *lo, request *req) {
    kvec vec[NBD_XMIT_VEC];
    page *pages[NBD_XMIT_VEC];
    unsigned n = 0;
    // Starts above 0 so that a request without segments counts as received.
    int result = 1;
    // Receives the collected segments in one call and unmaps their pages whether or not it worked,
    // then empties the batch. A read of 20 segments takes two calls, of 16 and 4.
    auto flush = [&]() {
        result = sock_xmit_vec(lo, false, vec, n, MSG_WAITALL);
        for (unsigned i = 0; i < n; i++) {
            kunmap(pages[i]);
            if (result > 0)
                dprintk(DBG_RX, "%s: request %p: got %d bytes data\n", nbd_name(lo), req, (int)vec[i].iov_len);
        }
        n = 0;
        return result > 0;
    };
    bio *b;
    __rq_for_each_bio(b, req) {
        biovec *bv;
        int i;
        bio_for_each_segment(bv, b, i) {
            pages[n] = bv->bv_page;
            vec[n].iov_base = (char *)kmap(bv->bv_page) + bv->bv_offset;
            vec[n].iov_len = bv->bv_len;
            // A full batch must be flushed before the next segment, which would otherwise be
            // stored past the end of both arrays.
            if (++n == NBD_XMIT_VEC && !flush())
                return result;
        }
    }
    if (n)
        flush();
    return result;
}

extern "C" int nbd_send_request(nbd_unit *lo, request *req) {
    // Callers hold tx_lock from the header to the last data byte, because the server tells header
    // from data by position alone.
    int cmd = req->cmd[0];
    u32 size = blk_rq_bytes(req);
    nbd_wire_request w;
    w.magic = htonl(NBD_REQUEST_MAGIC);
    w.type = htonl((u32)cmd);
    // Sectors are 512 bytes while the wire counts bytes: sector 8 is sent as offset 4096.
    w.from = cpu_to_be64(blk_rq_pos(req) << 9);
    w.len = htonl(size);
    // The handle is the request's own address, zero-filled where a pointer is shorter than 8
    // bytes. nbd_read_stat() copies it back out of the reply.
    memset(w.handle, 0, sizeof(w.handle));
    memcpy(w.handle, &req, sizeof(req));
    dprintk(DBG_TX, "%s: request %p: sending control (%s@%llu,%uB)\n", nbd_name(lo), req, nbd_cmd_name(cmd),
            (unsigned long long)blk_rq_pos(req) << 9, size);
    // MSG_MORE tells the socket that the write's data follows, so the small header need not leave
    // in a packet of its own.
    int result = sock_xmit(lo, true, &w, sizeof(w), cmd == NBD_CMD_WRITE ? MSG_MORE : 0);
    if (result <= 0) {
        printk(KERN_ERR "%s: Send control failed (result %d)\n", nbd_name(lo), result);
        return -EIO;
    }
    if (cmd == NBD_CMD_WRITE) {
        bio *b;
        __rq_for_each_bio(b, req) {
            biovec *bv;
            int i;
            bio_for_each_segment(bv, b, i) {
                // The last segment of the last bio goes without MSG_MORE, which lets the socket
                // push out what it has held back.
                bool last = !b->io_next && i == b->io_vec_count - 1;
                dprintk(DBG_TX, "%s: request %p: sending %d bytes data\n", nbd_name(lo), req, (int)bv->bv_len);
                result = sock_send_bvec(lo, bv, last ? 0 : MSG_MORE);
                if (result <= 0) {
                    printk(KERN_ERR "%s: Send data failed (result %d)\n", nbd_name(lo), result);
                    return -EIO;
                }
            }
        }
    }
    return 0;
}

// The sent request a reply names, once its send has finished; an error
// pointer when the wait was broken (-ERESTARTSYS) or none is listed.
static request *nbd_find_request(nbd_unit *lo, request *xreq) {
    // The reply can overtake the sender, which lists a request only after its last byte is out.
    // Waiting until active_req has moved on ensures that a request sent in full is on the list
    // before it is searched.
    int err = wait_event_interruptible(lo->active_wq, lo->active_req != xreq);
    if (unlikely(err))
        return (request *)ERR_PTR(err);
    spin_guard g(&lo->queue_lock);
    request *req;
    // The address came over the network, so it is only compared with listed requests and not
    // followed until one matches.
    list_for_each_entry(req, &lo->queue_head, queuelist) {
        if (req != xreq)
            continue;
        list_del_init(&req->queuelist);
        return req;
    }
    return (request *)ERR_PTR(-ENOENT);
}

// One reply and the request it completes, or none with the hard error set.
static request *nbd_read_stat(nbd_unit *lo) {
    nbd_wire_reply reply;
    reply.magic = 0;
    int result = sock_xmit(lo, false, &reply, sizeof(reply), MSG_WAITALL);
    if (result <= 0) {
        printk(KERN_ERR "%s: Receive control failed (result %d)\n", nbd_name(lo), result);
        goto harderror;
    }
    // Once the magic is wrong the position in the stream is lost, so the session ends instead of
    // searching for the next reply.
    if (ntohl(reply.magic) != NBD_REPLY_MAGIC) {
        printk(KERN_ERR "%s: Wrong magic (0x%lx)\n", nbd_name(lo), (unsigned long)ntohl(reply.magic));
        result = -EPROTO;
        goto harderror;
    }
    {
        request *xreq;
        memcpy(&xreq, reply.handle, sizeof(xreq));
        request *req = nbd_find_request(lo, xreq);
        if (IS_ERR(req)) {
            result = (int)PTR_ERR(req);
            // A broken wait keeps its own error code. A handle matching no listed request becomes
            // -EBADR, and either one ends the session.
            if (result != -ENOENT)
                goto harderror;
            printk(KERN_ERR "%s: Unexpected reply (%p)\n", nbd_name(lo), xreq);
            result = -EBADR;
            goto harderror;
        }
        // An error from the server fails this request alone. No data is read after such a reply,
        // and the session goes on.
        if (ntohl(reply.error)) {
            printk(KERN_ERR "%s: Other side returned error (%d)\n", nbd_name(lo), (int)ntohl(reply.error));
            req->errors++;
            return req;
        }
        dprintk(DBG_RX, "%s: request %p: got reply\n", nbd_name(lo), req);
        if (req->cmd[0] == NBD_CMD_READ) {
            // A failed receive marks the request but still returns it for completion, since it has
            // already left the list and nobody else would finish it. The next call then meets the
            // broken socket and ends the session.
            result = nbd_recv_data(lo, req);
            if (result <= 0) {
                printk(KERN_ERR "%s: Receive data failed (result %d)\n", nbd_name(lo), result);
                req->errors++;
            }
        }
        return req;
    }
harderror:
    lo->harderror = result;
    return nullptr;
}

static ssize_t pid_show(device *dev, device_attribute *, char *buf) {
    gendisk *disk = dev_to_disk(dev);
    return sprintf(buf, "%ld\n", (long)((nbd_unit *)disk->private_data)->pid);
}
static device_attribute pid_attr = {.attr = {.name = "pid", .mode = 0444}, .show = pid_show};

// Fails each request that was sent but not answered. The socket must be gone and no send running,
// as the warning checks. The lock is dropped before a request is ended, because nbd_end_request()
// takes the queue's own lock.
static void nbd_fail_pending(nbd_unit *lo) {
    WARN_ON(lo->tag != NBD_TAG || lo->sock || lo->active_req);
    // Nobody else touches the list now: the session is over.
    for (;;) {
        request *req;
        {
            spin_guard g(&lo->queue_lock);
            if (list_empty(&lo->queue_head))
                break;
            req = list_entry(lo->queue_head.next, request, queuelist);
            list_del_init(&req->queuelist);
        }
        req->errors++;
        nbd_end_request(req);
    }
}

// Runs in the sender thread for one request and either lists it as sent or completes it with an
// error. Requests other than file system ones are refused, as they have no wire form here.
static void nbd_handle_request(nbd_unit *lo, request *req) {
    if (req->cmd_type != RQT_FS)
        goto error_out;
    req->cmd[0] = rq_is_write(req) ? NBD_CMD_WRITE : NBD_CMD_READ;
    req->errors = 0;
    {
        mutex_guard g(&lo->tx_lock);
        // The socket may have gone since nbd_queue_request() looked, so it is tested again under
        // tx_lock.
        if (unlikely(!lo->sock)) {
            g.unlock();
            printk(KERN_ERR "%s: Attempted send on closed socket\n", nbd_name(lo));
            goto error_out;
        }
        // Set before the first byte leaves, so that a quick reply makes nbd_find_request() wait
        // for this send.
        lo->active_req = req;
        if (nbd_send_request(lo, req)) {
            printk(KERN_ERR "%s: Request send failed\n", nbd_name(lo));
            req->errors++;
            nbd_end_request(req);
        } else {
            spin_lock(&lo->queue_lock);
            // Listing comes before active_req is cleared: in the other order the reader could
            // search the list too early and take a valid reply for an unexpected one.
            list_add(&req->queuelist, &lo->queue_head);
            spin_unlock(&lo->queue_lock);
        }
        lo->active_req = nullptr;
    }
    // Wakes the reader whether the send worked or not. A failed request was not listed, so a reply
    // to it would count as unexpected.
    wake_up_all(&lo->active_wq);
    return;
error_out:
    req->errors++;
    nbd_end_request(req);
}

static bool nbd_has_waiting(nbd_unit *lo) {
    spin_lock_irq(&lo->queue_lock);
    bool any = !list_empty(&lo->waiting_queue);
    spin_unlock_irq(&lo->queue_lock);
    return any;
}

static int nbd_sender(void *data) {
    nbd_unit *lo = (nbd_unit *)data;
    set_user_nice(current, -20);
    // Keeps going after a stop request until the waiting list is empty, so requests queued by then
    // are sent or failed, not left behind.
    while (!kthread_should_stop() || nbd_has_waiting(lo)) {
        // The result is ignored on purpose of the re-check below: after a broken wait the list may
        // be empty, and the loop simply starts again.
        wait_event_interruptible(lo->waiting_wq, kthread_should_stop() || nbd_has_waiting(lo));
        request *req;
        {
            spin_irq_guard g(&lo->queue_lock);
            if (list_empty(&lo->waiting_queue))
                continue;
            req = list_entry(lo->waiting_queue.next, request, queuelist);
            list_del_init(&req->queuelist);
        }
        nbd_handle_request(lo, req);

    }
    return 0;
}

// The request function: entered and left with the queue lock held.
static void nbd_queue_request(blkdev_queue *q) NO_THREAD_SAFETY_ANALYSIS {
    request *req;
    while ((req = blk_fetch_request(q))) {
        // The lock is released because nbd_end_request() takes it again, and it is retaken before
        // the next fetch. The sending is left to nbd_sender(), which may sleep, while this
        // function may not sleep under the lock.
        spin_unlock_irq(q->queue_lock);
        nbd_unit *lo = (nbd_unit *)req->rq_disk->private_data;
        dprintk(DBG_BLKDEV, "%s: request %p: dequeued (flags=%x)\n", req->rq_disk->disk_name, req, req->cmd_type);
        if (unlikely(!lo->sock)) {
            printk(KERN_ERR "%s: Attempted send on closed socket\n", nbd_name(lo));
            req->errors++;
            nbd_end_request(req);
        } else {
            spin_lock_irq(&lo->queue_lock);
            list_add_tail(&req->queuelist, &lo->waiting_queue);
            spin_unlock_irq(&lo->queue_lock);
            wake_up(&lo->waiting_wq);
        }
        spin_lock_irq(q->queue_lock);
    }
}

// Tells the inode, the block layer and the disk about a new size together. The disk counts
// 512-byte sectors, so 1048576 bytes become 2048.
static void nbd_apply_sizes(nbd_unit *lo, block_device *bdev) {
    i_size_write(bdev->bd_host_inode, (loff_t)lo->bytesize);
    set_blocksize(bdev, lo->blksize);
    set_capacity(lo->disk, lo->bytesize >> 9);
}

// The session, entered and left with tx_lock held.
static int nbd_do_it(nbd_unit *lo, block_device *bdev) NO_THREAD_SAFETY_ANALYSIS {
    // A set pid means that another caller is inside the session.
    if (lo->pid)
        return -EBUSY;
    if (!lo->file)
        return -EINVAL;
    // The session lasts as long as the connection. Holding tx_lock throughout would block the
    // sender, and also the disconnect and clear-sock calls that can end it.
    mutex_unlock(&lo->tx_lock);
    task_struct *thread = kthread_create(nbd_sender, lo, "%s", nbd_name(lo));
    if (IS_ERR(thread)) {
        mutex_lock(&lo->tx_lock);
        return (int)PTR_ERR(thread);
    }
    wake_up_process(thread);
    lo->pid = current->pid;
    int err = device_create_file(disk_to_dev(lo->disk), &pid_attr);
    if (err) {
        printk(KERN_ERR "nbd: sysfs_create_file failed!");
        lo->pid = 0;
        kthread_stop(thread);
        mutex_lock(&lo->tx_lock);
        return err;
    }
    request *req;
    // The calling process is the reader: it completes requests until nbd_read_stat() reports a
    // hard error.
    while ((req = nbd_read_stat(lo)))
        nbd_end_request(req);
    device_remove_file(disk_to_dev(lo->disk), &pid_attr);
    lo->pid = 0;
    // Stopping the sender first lets it empty the waiting list while the socket is still set. What
    // it managed to send is then on queue_head for nbd_fail_pending().
    kthread_stop(thread);
    mutex_lock(&lo->tx_lock);

    nbd_sock_close(lo, false);
    // Null when clear-sock dropped the file during the session; otherwise this is the last use of
    // the reference taken by set-sock.
    file *f = lo->file;
    lo->file = nullptr;
    nbd_fail_pending(lo);
    printk(KERN_WARNING "%s: queue cleared\n", nbd_name(lo));
    if (f)
        fput(f);
    lo->bytesize = 0;
    i_size_write(bdev->bd_host_inode, 0);
    set_capacity(lo->disk, 0);
    if (nbd_max_part > 0)
        ioctl_by_bdev(bdev, BDIO_REREAD, 0);
    // There is no success value of its own: a server that closes the connection, for example,
    // gives -EPIPE here.
    return lo->harderror;
}

static int __nbd_ioctl(block_device *bdev, nbd_unit *lo, unsigned cmd, unsigned long arg) {
    switch (cmd) {
    case NBD_DISCONNECT: {
        printk(KERN_INFO "%s: NBD_DISCONNECT\n", nbd_name(lo));
        // The request lives on the stack and is neither queued nor listed, so no reply to it is
        // awaited. The caller's tx_lock keeps its header out of the middle of another request.
        request sreq;
        blk_rq_init(nullptr, &sreq);
        sreq.cmd_type = RQT_SPECIAL;
        sreq.cmd[0] = NBD_CMD_DISC;
        if (!lo->sock)
            return -EINVAL;
        nbd_send_request(lo, &sreq);
        return 0;
    }
    case NBD_CLEAR_SOCK: {
        file *f = lo->file;
        // Both pointers are cleared before the file is released, so nothing under tx_lock can pick
        // up a socket whose reference is gone.
        lo->sock = nullptr;
        lo->file = nullptr;
        nbd_fail_pending(lo);
        if (f)
            fput(f);
        return 0;
    }
    case NBD_SET_SOCK: {
        if (lo->file)
            return -EBUSY;
        int err;
        // The lookup takes a reference on the socket's file. lo->file holds it until clear-sock or
        // the end of the session, and while it is set a second socket is refused.
        socket *sock = sockfd_lookup((int)arg, &err);
        if (!sock)
            return -EINVAL;
        lo->file = sock->file;
        lo->sock = sock;
        if (nbd_max_part > 0)
            bdev->bd_needs_rescan = 1;
        return 0;
    }
    case NBD_SET_BLKSIZE:
        // A power of two from 512 to 4096: a size of 0 would divide by zero.
        if (arg < 512 || arg > 4096 || (arg & (arg - 1)))
            return -EINVAL;
        lo->blksize = (int)arg;
        // Keeps the size a whole number of blocks: 5120 bytes with a new block size of 4096 shrink
        // to 4096.
        lo->bytesize &= ~(u64)(lo->blksize - 1);
        nbd_apply_sizes(lo, bdev);
        return 0;
    case NBD_SET_SIZE:
        // Rounds down to whole blocks: 5000 bytes with the default 1024-byte blocks become 4096.
        lo->bytesize = (u64)arg & ~(u64)(lo->blksize - 1);
        nbd_apply_sizes(lo, bdev);
        return 0;
    case NBD_SET_TIMEOUT:
        // The argument is in seconds, and 0 turns the send timeout off.
        lo->xmit_timeout = (int)arg * HZ;
        return 0;
    case NBD_SET_SIZE_BLOCKS:
        // Widened before the multiplication, so that a large block count is not cut to 32 bits.
        lo->bytesize = (u64)lo->blksize * arg;
        nbd_apply_sizes(lo, bdev);
        return 0;
    case NBD_DO_IT:
        return nbd_do_it(lo, bdev);
    case NBD_CLEAR_QUE:
        // Nothing waits here without a socket.
        WARN_ON(!lo->sock && !list_empty(&lo->queue_head));
        return 0;
    case NBD_PRINT_DEBUG:
        printk(KERN_INFO "%s: next = %p, prev = %p, head = %p\n", bdev->bd_gendisk->disk_name, lo->queue_head.next,
               lo->queue_head.prev, &lo->queue_head);
        return 0;
    }
    return -ENOTTY;
}

// Every command needs the admin privilege and runs under tx_lock, which keeps it apart from the
// sender. Only do-it lets go of the lock while it runs.
extern "C" int nbd_ioctl(block_device *bdev, unsigned mode, unsigned cmd, unsigned long arg) {
    nbd_unit *lo = (nbd_unit *)bdev->bd_gendisk->private_data;
    if (!capable(PRIV_ADMIN))
        return -EPERM;
    BUG_ON(lo->tag != NBD_TAG);
    dprintk(DBG_IOCTL, "%s: nbd_ioctl cmd=%s(0x%x) arg=%lu\n", nbd_name(lo), nbd_ioctl_name(cmd), cmd, arg);
    mutex_lock(&lo->tx_lock);
    int err = __nbd_ioctl(bdev, lo, cmd, arg);
    mutex_unlock(&lo->tx_lock);
    return err;
}

static const blkdev_operations nbd_ops = {
    .ioctl_serialised = nbd_ioctl,
};

// Undoes the first made units when start-up fails. It is for disks that were not yet added, so
// there is no del_gendisk() as in nbd_stop().
static void nbd_release_disks(int made) {
    for (int i = 0; i < made; i++) {
        blk_cleanup_queue(nbd_dev[i].disk->queue);
        put_disk(nbd_dev[i].disk);
    }
    kfree(nbd_dev);
    nbd_dev = nullptr;
}

extern "C" int nbd_start(void) {
    if (nbd_max_part < 0) {
        printk(KERN_CRIT "nbd: max_part must be >= 0\n");
        return -EINVAL;
    }
    // Bounds the count so that the array's size stays within a signed 32-bit value.
    if (nbds_max < 0 || (unsigned)nbds_max > 0x7fffffffu / sizeof(nbd_unit))
        return -ENOMEM;
    nbd_dev = (nbd_unit *)kzalloc((size_t)nbds_max * sizeof(nbd_unit), GFP_KERNEL);
    // A null array is accepted when no devices were asked for.
    if (!nbd_dev && nbds_max)
        return -ENOMEM;
    // Minors per disk are a power of two that holds the whole disk and max_part partitions: 15
    // gives a shift of 4 and 16 minors, while 16 gives 5 and 32.
    part_shift = nbd_max_part > 0 ? fls((unsigned)nbd_max_part) : 0;
    if ((1 << part_shift) > DISK_MAX_PARTS || nbds_max > 1 << (MINORBITS - part_shift)) {
        kfree(nbd_dev);
        nbd_dev = nullptr;
        return -EINVAL;
    }
    // Everything that can fail is done for all units before any disk is shown to the system, so
    // the error paths need only free memory and queues.
    for (int i = 0; i < nbds_max; i++) {
        gendisk *disk = alloc_disk(1 << part_shift);
        if (!disk) {
            nbd_release_disks(i);
            return -ENOMEM;
        }
        disk->queue = blk_init_queue(nbd_queue_request, &nbd_lock);
        if (!disk->queue) {
            put_disk(disk);
            nbd_release_disks(i);
            return -ENOMEM;
        }
        queue_flag_set(QF_NON_ROTATIONAL, disk->queue);
        nbd_dev[i].disk = disk;
    }
    if (register_blkdev(NBD_MAJOR, "nbd")) {
        nbd_release_disks(nbds_max);
        return -EIO;
    }
    printk(KERN_INFO "nbd: registered device at major %d\n", NBD_MAJOR);
    dprintk(DBG_INIT, "nbd: debugflags=0x%x\n", nbd_debugflags);
    for (int i = 0; i < nbds_max; i++) {
        nbd_unit *lo = &nbd_dev[i];
        gendisk *disk = lo->disk;
        // The tag, locks, lists and wait queues must be ready before add_disk(), which may bring
        // I/O and ioctls at once.
        lo->tag = NBD_TAG;
        __spin_lock_init(&lo->queue_lock, "&(&nbd_dev[i].queue_lock)->rlock");
        __mutex_init(&lo->tx_lock, "&nbd_dev[i].tx_lock", nullptr);
        INIT_LIST_HEAD(&lo->queue_head);
        INIT_LIST_HEAD(&lo->waiting_queue);
        __init_waitqueue_head(&lo->active_wq, "&nbd_dev[i].active_wq", nullptr);
        __init_waitqueue_head(&lo->waiting_wq, "&nbd_dev[i].waiting_wq", nullptr);
        lo->blksize = 1024;
        lo->bytesize = 0;
        disk->major = NBD_MAJOR;
        disk->first_minor = i << part_shift;
        disk->fops = &nbd_ops;
        disk->private_data = lo;
        snprintf(disk->disk_name, sizeof(disk->disk_name), "nbd%d", i);
        // The disk starts empty and gets its size from the ioctls; a finished session sets it back
        // to 0.
        set_capacity(disk, 0);
        add_disk(disk);
    }
    return 0;
}
// After the I/O schedulers: its queues take the default one.
device_initcall_ranked(nbd_start, 160);

extern "C" void nbd_stop(void) {
    for (int i = 0; i < nbds_max; i++) {
        gendisk *disk = nbd_dev[i].disk;
        nbd_dev[i].tag = 0;
        if (disk) {
            // The disk is withdrawn first so that no new I/O arrives, then its queue is shut down,
            // and the last reference goes after that. The array is freed once no disk points into
            // it.
            del_gendisk(disk);
            blk_cleanup_queue(disk->queue);
            put_disk(disk);
        }
    }
    unregister_blkdev(NBD_MAJOR, "nbd");
    kfree(nbd_dev);
    nbd_dev = nullptr;
    printk(KERN_INFO "nbd: unregistered device at major %d\n", NBD_MAJOR);
}
