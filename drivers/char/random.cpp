// The random-number generator: entropy from interrupt, disk and input
// timings mixed into an input pool with a count of the entropy believed
// in it; a blocking and a non-blocking output pool refilled from it and
// read through SHA-1; /dev/random, /dev/urandom, get_random_bytes, a fast
// hashed value for address-space layout and /proc/sys/kernel/random.
#include <asm/lines_clear.h>
#include <asm/reg.h>
#include <asm/uaccess.h>
#include <xumel/capability.h>
#include <xumel/cryptohash.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/fs.h>
#include <xumel/genhd.h>
#include <xumel/init.h>
#include <xumel/irq.h>
#include <xumel/jiffies.h>
#include <xumel/mm.h>
#include <xumel/poll.h>
#include <xumel/random.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/sysctl.h>
#include <xumel/time.h>
#include <xumel/utsname.h>
#include <xumel/wait.h>

#include "random_internal.h"

// Pool sizes must stay powers of two, since the mixing wraps its positions with words - 1 as a
// mask, and multiples of 16, since the extraction hashes 16 words at a time. 128 words hold at
// most 4096 bits of counted entropy, 32 words at most 1024.
#define INPUT_POOL_WORDS 128
#define OUTPUT_POOL_WORDS 32
// Half of a 20-byte SHA-1 digest, which is folded onto itself before it leaves the pool.
#define EXTRACT_SIZE 10
// Above this many bits in the input pool only one event in 4096 is mixed.
#define TRICKLE_THRESH (INPUT_POOL_WORDS * 28)

static const entropy_pool_shape pool_shapes[] = {
    { 128, 103, 76, 51, 25, 1 },
    { 32, 26, 20, 14, 7, 1 },
};

static u32 input_pool_data[INPUT_POOL_WORDS];
static u32 blocking_pool_data[OUTPUT_POOL_WORDS];
static u32 nonblocking_pool_data[OUTPUT_POOL_WORDS];

// No pull pool is set here, and this is what ends the refill chain. With limit set, an extraction
// gives out no more bytes than the count covers.
entropy_pool entropy_input_pool = {
    .shape = &pool_shapes[0],
    .pool = input_pool_data,
    .name = "input",
    .limit = 1,
    .lock = __SPIN_LOCK_UNLOCKED(entropy_input_pool.lock),
};
EXPORT_KSYM(entropy_input_pool);

entropy_pool entropy_blocking_pool = {
    .shape = &pool_shapes[1],
    .pool = blocking_pool_data,
    .name = "blocking",
    .limit = 1,
    .pull = &entropy_input_pool,
    .lock = __SPIN_LOCK_UNLOCKED(entropy_blocking_pool.lock),
};
EXPORT_KSYM(entropy_blocking_pool);

// Without limit the debit does not shorten a request: output goes on when the count is down to
// zero, so readers of this pool do not wait for entropy.
entropy_pool entropy_nonblocking_pool = {
    .shape = &pool_shapes[1],
    .pool = nonblocking_pool_data,
    .name = "nonblocking",
    .pull = &entropy_input_pool,
    .lock = __SPIN_LOCK_UNLOCKED(entropy_nonblocking_pool.lock),
};
EXPORT_KSYM(entropy_nonblocking_pool);

// Entries 32 k of the reflected CRC-32 table.
static const u32 twist_table[8] = {
    0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
    0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278,
};

// Bits: wake readers of /dev/random at this count, writers below that.
static int random_read_wakeup_thresh = 64;
static int random_write_wakeup_thresh = 128;
// Shared by all event sources, and advanced only while the input pool is above TRICKLE_THRESH.
static unsigned trickle_count;

static DECLARE_WAIT_QUEUE_HEAD(random_read_wait);
static DECLARE_WAIT_QUEUE_HEAD(random_write_wait);
static fasync_struct *random_fasync;

// The readers' and writers' asynchronous notice: the list's test, the
// call's own first, made here, so that no watcher means no call.
static inline void random_fasync_notify(int band) {
    if (random_fasync)
        kill_fasync(&random_fasync, SIGIO, band);
}

// Mixes bytes in; with out, copies the 16 words at the last position.
static void entropy_pool_mix(entropy_pool *r, const void *in, int nbytes, u32 out[16]) {
    const entropy_pool_shape *s = r->shape;
    unsigned mask = (unsigned)s->words - 1;
    const u8 *bytes = (const u8 *)in;
    unsigned long flags;
    // Interrupts are off while the lock is held, because interrupt handlers mix their timings into
    // the input pool through this same path.
    spin_lock_irqsave(&r->lock, flags);
    unsigned i = r->add_ptr;
    int rotate = r->input_rotate;
    u32 *pool = r->pool;
    // Positions and taps in bytes and in locals (the pool's stores could
    // otherwise alias the taps), so that each word is one indexed load.
    char *base = (char *)pool;
    // The byte mask is 508 for 128 words and 124 for 32. Its two low bits are clear, so every
    // masked offset falls on a whole word.
    unsigned bmask = mask * 4, bi = i * 4;
    unsigned t1 = (unsigned)s->tap1 * 4, t2 = (unsigned)s->tap2 * 4, t3 = (unsigned)s->tap3 * 4;
    unsigned t4 = (unsigned)s->tap4 * 4, t5 = (unsigned)s->tap5 * 4;
#define POOL_WORD(off) (*(const u32 *)(base + ((off) & bmask)))
    while (nbytes--) {
        // The position moves backwards and wraps: from offset 0 in the input pool, (0 - 4) & 508
        // gives 508, the last word.
        bi = (bi - 4) & bmask;
        // Each input byte takes a whole word step, and the rotation spreads successive bytes over
        // different bit positions of the words.
        u32 w = rol32(*bytes++, (unsigned)rotate & 31);
        // The old word and five tapped words are folded in, so the step replaces a word without
        // discarding what it held. The three bits then shifted out at the bottom come back through
        // twist_table.
        w ^= *(const u32 *)(base + bi) ^ POOL_WORD(bi + t1) ^ POOL_WORD(bi + t2) ^
             POOL_WORD(bi + t3) ^ POOL_WORD(bi + t4) ^ POOL_WORD(bi + t5);
        *(u32 *)(base + bi) = (w >> 3) ^ twist_table[w & 7];
        // The extra 7 at offset 0 shifts the next pass against this one. A pass over 128 words
        // adds 127 * 7 + 14 = 903, which is 7 modulo 32; without the extra, it would add 896,
        // which is 0, and each word would meet the same rotation again.
        rotate += bi ? 7 : 14;
    }
#undef POOL_WORD
    i = bi / 4;
    r->input_rotate = rotate;
    r->add_ptr = i;
    // Copied before the lock is dropped, so the words belong to the state this call has just left.
    if (out)
        entropy_words_out(pool, mask + 1, i, out);
    spin_unlock_irqrestore(&r->lock, flags);
}

// Adds nbits to the count and keeps it between 0 and the pool's size in bits. A negative nbits
// lowers the count, which the RNDADDTOENTCNT request can ask for. Callers that add data mix it in
// first, so that the count does not run ahead of the contents.
static void entropy_credit(entropy_pool *r, int nbits) {
    if (!nbits)
        return;
    unsigned long flags;
    spin_lock_irqsave(&r->lock, flags);
    int count = r->entropy_count + nbits;
    int max = r->shape->words * 32;
    // For the input pool, 4090 + 11 = 4101 is cut to 4096.
    r->entropy_count = count < 0 ? 0 : count > max ? max : count;
    // Only the input pool wakes readers, since that is the count they wait on. The decision is
    // made under the lock and the wake-up itself happens after it is released.
    bool wake = r == &entropy_input_pool && r->entropy_count >= random_read_wakeup_thresh;
    spin_unlock_irqrestore(&r->lock, flags);
    if (wake) {
        wake_up_interruptible(&random_read_wait);
        random_fasync_notify(POLL_IN);
    }
}


static event_timing_state input_timer_state;

static u32 abs32(s32 v) { return v < 0 ? (u32)-v : (u32)v; }

// Mixes one event's time into the input pool and credits it by how irregular its timing is. The
// state s holds the last time and the last two differences of one source, so sources must not
// share a state unless they are to be judged as one stream.
static void entropy_add_event_timing(event_timing_state *s, unsigned num) {
    // Above the threshold an event passes only when the low 12 bits of the counter are zero; the
    // rest return before touching either the pool or the source's history.
    if (entropy_input_pool.entropy_count > TRICKLE_THRESH && (trickle_count++ & 0xfff))
        return;
    struct {
        u32 cycles;
        u32 jiffies;
        u32 num;
    } sample = { (u32)get_tb(), (u32)jiffies, num };
    // The sample goes in even when the source is marked as earning no credit.
    entropy_pool_mix(&entropy_input_pool, &sample, sizeof(sample), nullptr);
    if (s->dont_count & TIMING_NO_CREDIT)
        return;
    // Unsigned subtraction before the cast keeps the difference right when the 32-bit tick count
    // wraps.
    s32 delta = (s32)(sample.jiffies - s->last_time);
    s->last_time = sample.jiffies;
    // Second and third differences expose regular events: one every 100 ticks soon gives a delta2
    // of 0, and so no credit.
    s32 delta2 = delta - s->last_delta;
    s->last_delta = delta;
    s32 delta3 = delta2 - s->last_delta2;
    s->last_delta2 = delta2;
    u32 m = abs32(delta);
    if (abs32(delta2) < m)
        m = abs32(delta2);
    if (abs32(delta3) < m)
        m = abs32(delta3);
    // The smallest of the three sizes is halved and its bit length credited. With delta 100 after
    // a last delta of 90 and a last delta2 of 4, the sizes are 100, 10 and 6; 6 halves to 3, which
    // is 2 bits. A smallest size of 0 or 1 earns nothing.
    m >>= 1;
    int bits = m ? fls(m) : 0;
    entropy_credit(&entropy_input_pool, bits < 11 ? bits : 11);
}

// Takes up to nbytes of r's count: what may be produced.
static size_t entropy_debit(entropy_pool *r, size_t nbytes, int min, int reserved) {
    // Test and subtraction share one hold of the lock, so two extractions cannot spend the same
    // bits.
    irq_spin_guard g(&r->lock);
    int avail = r->entropy_count / 8;
    // All or nothing at the lower end: with less than min + reserved bytes the count stays
    // untouched and the caller gets 0.
    if (avail < min + reserved)
        return 0;
    // A limited pool cuts the request to what lies above the reserve. With 30 bytes counted, 16
    // reserved and 32 asked for, 14 are granted and 16 remain.
    if (r->limit && (int)nbytes + reserved >= avail)
        nbytes = (size_t)(avail - reserved);
    // The else branch is for a pool without limit that is asked for more than it has: the count
    // drops to the reserve while nbytes is still granted in full.
    if (avail >= (int)nbytes + reserved)
        r->entropy_count -= (int)nbytes * 8;
    else
        r->entropy_count = reserved * 8;
    bool wake = r->entropy_count < random_write_wakeup_thresh;
    g.unlock();
    if (wake) {
        wake_up_interruptible(&random_write_wait);
        random_fasync_notify(POLL_OUT);
    }
    return nbytes;
}

// Declared ahead because refill and extraction call each other. The recursion is one level deep,
// as the pull pool has no pull pool of its own.
static size_t entropy_extract(entropy_pool *r, void *buf, size_t nbytes, int min, int reserved);

// Refills an output pool from its pull pool for nbytes of output; the
// callers test that it has one (the input pool has none).
static void entropy_refill_from_input(entropy_pool *r, size_t nbytes) {
    // Nothing is drawn when the count already covers the request or the pool is full.
    if ((unsigned)r->entropy_count >= nbytes * 8 ||
        r->entropy_count >= r->shape->words * 32)
        return;
    // The non-blocking pool leaves a quarter of the threshold's number, taken as bytes, in the
    // input pool for the blocking one: 64 / 4 = 16 bytes. With the minimum of 64 / 8 = 8 bytes, it
    // gets nothing until the input pool holds 24 bytes, or 192 bits.
    int reserved = r->limit ? 0 : random_read_wakeup_thresh / 4;
    size_t bytes = nbytes;
    // Small requests are raised to 8 bytes at the default threshold, so that a transfer is worth
    // making.
    if (bytes < (size_t)(random_read_wakeup_thresh / 8))
        bytes = (size_t)(random_read_wakeup_thresh / 8);
    // Keeps the transfer within tmp, even when the threshold has been raised to 4096 and the line
    // above gives 512.
    if (bytes > 128)
        bytes = 128;
    u32 tmp[128 / 4];
    size_t got = entropy_extract(r->pull, tmp, bytes, random_read_wakeup_thresh / 8, reserved);
    // Nothing obtained mixes nothing and credits nothing.
    if (!got)
        return;
    // Mixed before credited, and credited only with the bytes obtained.
    entropy_pool_mix(r, tmp, (int)got, nullptr);
    entropy_credit(r, (int)got * 8);
    memset(tmp, 0, got); // what the extraction wrote
}

// Ten bytes of output: the pool's SHA-1, folded, of which the first n go to
// out. The block's working state lies in one record of whole cache lines,
// wiped line by line.
static void entropy_extract_block(entropy_pool *r, u8 *out, size_t n) {
    static_assert(EXTRACT_SIZE < 16, "a block's head is its parts of 8, 4, 2 and 1 bytes");
    struct block_state {
        u32 folded[3];
        u32 extract[16];
        u32 workspace[SHA_WORKSPACE_WORDS];
        u32 hash[5];
    };
    static_assert(sizeof(block_state) % L1_CACHE_BYTES == 0, "the wipe clears whole lines");
    // Placed on a line's start within a frame slot of the stack's 16-byte
    // alignment, without realigning the frame.
    static_assert(L1_CACHE_BYTES <= 32, "a line's start within the slot's 16 bytes of slack");
    alignas(16) char slot[sizeof(block_state) + 16];
    // With 32-byte lines, a slot already on a line's start is used from its first byte; one 16
    // bytes past it is used from its byte 16. Either way the record ends inside the slot.
    block_state &s = *(block_state *)(((unsigned long)slot + 16) & ~(L1_CACHE_BYTES - 1UL));
    sha1_state_init(s.hash);
    // sha_transform_after is handed only the workspace, so the digest it updates has to be found
    // by this position.
    static_assert(offsetof(block_state, hash) ==
                      offsetof(block_state, workspace) + sizeof(s.workspace),
                  "the digest right after the workspace");
    // The whole pool goes through the hash: 8 rounds of 16 words for the input pool, 2 for an
    // output pool.
    for (int i = 0; i < r->shape->words; i += 16)
        sha_transform_after(s.workspace, (const char *)&r->pool[i]);
    // Mixed back so that the next block differs.
    entropy_pool_mix(r, s.hash, sizeof(s.hash), s.extract);
    // A further transform over words taken after the mixing separates the output from the digest
    // that was just fed into the pool.
    sha_transform_after(s.workspace, (const char *)s.extract);
    // Five words fold to ten bytes. The middle word is folded on itself, so its halves are equal:
    // 0x12345678 gives 0x444c444c, and only its first two bytes are ever used.
    s.folded[0] = s.hash[0] ^ s.hash[3];
    s.folded[1] = s.hash[1] ^ s.hash[4];
    s.folded[2] = s.hash[2] ^ rol32(s.hash[2], 16);
    // The head of n bytes, at most ten, copied in line by its binary parts
    // (the words are big-endian in memory).
    const u8 *from = (const u8 *)s.folded;
    size_t i = 0;
    // For n = 10 the parts are 8 and 2; for n = 7 they are 4, 2 and 1.
    if (n & 8) {
        __builtin_memcpy(out, from, 8);
        i = 8;
    }
    if (n & 4) {
        __builtin_memcpy(out + i, from + i, 4);
        i += 4;
    }
    if (n & 2) {
        __builtin_memcpy(out + i, from + i, 2);
        i += 2;
    }
    if (n & 1)
        out[i] = from[i];
    lines_clear<sizeof(block_state) / L1_CACHE_BYTES>((unsigned long)&s);
}

// Every block goes straight to buf, a last short one with only its head.
static size_t entropy_extract(entropy_pool *r, void *buf, size_t nbytes, int min, int reserved) {
    // The refill has to come before the debit, which looks only at what r holds by then.
    if (r->pull)
        entropy_refill_from_input(r, nbytes);
    // From here nbytes is what was granted. It may be less than asked, or 0, and the caller must
    // use the returned count.
    nbytes = entropy_debit(r, nbytes, min, reserved);
    u8 *p = (u8 *)buf;
    // A grant of 25 bytes is made as blocks of 10, 10 and 5.
    for (size_t done = 0; done < nbytes; done += EXTRACT_SIZE) {
        size_t n = nbytes - done < EXTRACT_SIZE ? nbytes - done : EXTRACT_SIZE;
        entropy_extract_block(r, p + done, n);
    }
    return nbytes;
}

// The same refill, debit and block loop as entropy_extract, but through a small kernel buffer,
// because the copy to user memory can fail or sleep. Returns the bytes copied, 0 if none were
// granted, or an error.
static ssize_t entropy_extract_to_user(entropy_pool *r, char *buf, size_t nbytes) {
    if (r->pull)
        entropy_refill_from_input(r, nbytes);
    nbytes = entropy_debit(r, nbytes, 0, 0);
    ssize_t done = 0;
    u8 tmp[EXTRACT_SIZE];
    while ((size_t)done < nbytes) {
        // A long read gives up the processor between blocks. A signal is looked at only at these
        // points, and bytes already delivered are reported in preference to the error.
        if (test_tsk_need_resched(current)) {
            if (signal_pending(current))
                return done ? done : -ERESTARTSYS;
            schedule();
        }
        entropy_extract_block(r, tmp, EXTRACT_SIZE);
        size_t n = nbytes - (size_t)done < EXTRACT_SIZE ? nbytes - (size_t)done : EXTRACT_SIZE;
        // A failed copy replaces the count with the error, even if earlier blocks arrived.
        if (copy_to_user(buf + done, tmp, n)) {
            done = -EFAULT;
            break;
        }
        done += (ssize_t)n;
    }
    memset(tmp, 0, sizeof(tmp));
    return done;
}

// Fills the whole buffer whatever the entropy count is, since the non-blocking pool has no limit;
// hence there is no result to check.
extern "C" void get_random_bytes(void *buf, int nbytes) {
    entropy_extract(&entropy_nonblocking_pool, buf, (size_t)nbytes, 0, 0);
}
EXPORT_KSYM(get_random_bytes);

extern "C" void generate_random_uuid(u8 uuid[16]) {
    get_random_bytes(uuid, 16);
    // The high half of byte 6 becomes version 4 and the top bits of byte 8 become the variant 10:
    // 0xff turns into 0x4f and 0xbf. Byte 8 is therefore never 0, which random_uuid_of relies on.
    uuid[6] = (uuid[6] & 0x0f) | 0x40;
    uuid[8] = (uuid[8] & 0x3f) | 0x80;
}
EXPORT_KSYM(generate_random_uuid);

// Entropy inputs.

extern "C" void add_input_randomness(unsigned type, unsigned code, unsigned value) {
    static u8 last_value;
    // A repeat of the last value, compared by its low 8 bits, adds nothing, so a held key does not
    // count as a series of events.
    if ((u8)value == last_value)
        return;
    last_value = (u8)value;
    entropy_add_event_timing(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}
EXPORT_KSYM(add_input_randomness);

extern "C" void irq_random_state_init(unsigned irq) {
    irq_descriptor *desc = irq_to_desc(irq);
    // Allocated once per interrupt and kept. The allocation may sleep. If it fails, the pointer
    // stays null and irq_randomness_add ignores the interrupt.
    if (desc && !desc->entropy)
        desc->entropy = (event_timing_state *)kzalloc(sizeof(event_timing_state), GFP_KERNEL);
}
EXPORT_KSYM(irq_random_state_init);

extern "C" void irq_randomness_add(unsigned irq) {
    irq_descriptor *desc = irq_to_desc(irq);
    if (desc->entropy)
        entropy_add_event_timing(desc->entropy, 0x100 + irq);
}
EXPORT_KSYM(irq_randomness_add);

extern "C" void disk_random_state_init(gendisk *disk) {
    disk->random = (event_timing_state *)kzalloc(sizeof(event_timing_state), GFP_KERNEL);
}
EXPORT_KSYM(disk_random_state_init);

extern "C" void disk_randomness_add(gendisk *disk) {
    // A disk whose state was never allocated is passed over in silence.
    if (disk && disk->random)
        entropy_add_event_timing(disk->random, 0x100 + disk_devt(disk));
}
EXPORT_KSYM(disk_randomness_add);

// Start-up and reset.

static void entropy_pool_reset(entropy_pool *r) {
    {
        // The guard's scope ends before the mixing, which takes the same lock and would otherwise
        // deadlock.
        irq_spin_guard g(&r->lock);
        r->entropy_count = 0;
    }
    // Time and system names make the pools differ between starts and machines, but earn no credit.
    // They are mixed over the old contents, which are not cleared.
    ktime now = ktime_get_real();
    entropy_pool_mix(r, &now, sizeof(now), nullptr);
    entropy_pool_mix(r, utsname(), sizeof(new_utsname), nullptr);
}

// Runs at start-up and again for the RNDZAPENTCNT and RNDCLEARPOOL requests.
extern "C" int entropy_pools_init(void) {
    entropy_pool_reset(&entropy_input_pool);
    entropy_pool_reset(&entropy_blocking_pool);
    entropy_pool_reset(&entropy_nonblocking_pool);
    return 0;
}
EXPORT_KSYM(entropy_pools_init);
device_initcall(entropy_pools_init);

// Address-space layout values.

extern "C" {
u32 random_int_hash[4];
u32 random_int_key[16];
}

static int __init random_int_key_init(void) {
    get_random_bytes(random_int_key, sizeof(random_int_key));
    return 0;
}
// Late, so that the pools have been through entropy_pools_init, a device initcall, before the key
// is drawn from them.
late_initcall(random_int_key_init);

extern "C" unsigned random_int_hashed(void) { return random_int_hashed_in_line(); }
EXPORT_KSYM(random_int_hashed);

extern "C" unsigned long random_range_page(unsigned long start, unsigned long end,
                                           unsigned long len) {
    // Returns 0 when there is no room to choose from; this also keeps the modulus below from being
    // zero.
    if (end <= start + len)
        return 0;
    unsigned long range = end - len - start;
    // For start 0x10000000, end 0x12000000 and len 0x1000000 the offset is below 0x1000000.
    // Rounding goes up to a page, so the result is not below start.
    return PAGE_ALIGN(start + random_int_hashed() % range);
}
EXPORT_KSYM(random_range_page);

// The devices.

static ssize_t random_dev_read(file *f, char *buf, size_t nbytes, loff_t *ppos) {
    // Without this, an empty request would extract 0 bytes and be taken for an empty pool.
    if (!nbytes)
        return 0;
    for (;;) {
        // One call returns at most 512 bytes; callers must expect short reads.
        size_t n = nbytes < 512 ? nbytes : 512;
        ssize_t r = entropy_extract_to_user(&entropy_blocking_pool, buf, n);
        if (r)
            return r;
        if (f->f_flags & O_NONBLOCK)
            return -EAGAIN;
        // The wait is on the input pool's count, from which the next extraction refills the
        // blocking pool. Another reader may take that entropy first, so the loop tries again.
        wait_event_interruptible(random_read_wait,
                                 entropy_input_pool.entropy_count >= random_read_wakeup_thresh);
        // The wait's own result is not used; an interruption is noticed here.
        if (signal_pending(current))
            return -ERESTARTSYS;
    }
}

static ssize_t urandom_dev_read(file *f, char *buf, size_t nbytes, loff_t *ppos) {
    return entropy_extract_to_user(&entropy_nonblocking_pool, buf, nbytes);
}

// Mixes a user buffer in, without credit.
static int entropy_pool_write_user(entropy_pool *r, const char *buf, size_t count) {
    u32 chunk[16];
    while (count) {
        size_t n = count < sizeof(chunk) ? count : sizeof(chunk);
        // Chunks mixed before the failing one stay in the pool.
        if (copy_from_user(chunk, buf, n))
            return -EFAULT;
        count -= n;
        buf += n;
        entropy_pool_mix(r, chunk, (int)n, nullptr);
        cond_resched();
    }
    return 0;
}

// The buffer is read twice, once for each output pool, and the input pool is left alone. Success
// means that both copies went through, and no entropy is credited.
static ssize_t random_dev_write(file *f, const char *buf, size_t count, loff_t *ppos) {
    int err = entropy_pool_write_user(&entropy_blocking_pool, buf, count);
    if (err)
        return err;
    err = entropy_pool_write_user(&entropy_nonblocking_pool, buf, count);
    if (err)
        return err;
    return (ssize_t)count;
}

static unsigned random_dev_poll(file *f, poll_wait_table *wait) {
    // Both queues are registered before the counts are read, so a change in between still wakes
    // the caller.
    poll_wait(f, &random_read_wait, wait);
    poll_wait(f, &random_write_wait, wait);
    unsigned mask = 0;
    if (entropy_input_pool.entropy_count >= random_read_wakeup_thresh)
        mask |= POLLIN | POLLRDNORM;
    if (entropy_input_pool.entropy_count < random_write_wakeup_thresh)
        mask |= POLLOUT | POLLWRNORM;
    return mask;
}

enum : unsigned {
    RNDGETENTCNT = 0x40045200,
    RNDADDTOENTCNT = 0x80045201,
    RNDADDENTROPY = 0x80085203,
    RNDZAPENTCNT = 0x20005204,
    RNDCLEARPOOL = 0x20005206,
};

// Serves both devices, and always acts on the input pool or on all three, whichever device was
// opened.
static long random_dev_ioctl(file *f, unsigned cmd, unsigned long arg) {
    int *p = (int *)arg;
    int ent_count, size;
    switch (cmd) {
    case RNDGETENTCNT:
        return put_user(entropy_input_pool.entropy_count, p) ? -EFAULT : 0;
    case RNDADDTOENTCNT:
        if (!capable(PRIV_ADMIN))
            return -EPERM;
        if (get_user(ent_count, p))
            return -EFAULT;
        entropy_credit(&entropy_input_pool, ent_count);
        return 0;
    case RNDADDENTROPY: {
        if (!capable(PRIV_ADMIN))
            return -EPERM;
        // The argument is laid out as an entropy count in bits, a size in bytes, then that many
        // bytes of data at p + 2.
        if (get_user(ent_count, p) || get_user(size, p + 1))
            return -EFAULT;
        // A negative size would be taken as a huge one.
        if (ent_count < 0 || size < 0)
            return -EINVAL;
        int err = entropy_pool_write_user(&entropy_input_pool, (const char *)(p + 2), (size_t)size);
        if (err)
            return err;
        // Reached only after all the data was mixed in, so a failed copy credits nothing.
        entropy_credit(&entropy_input_pool, ent_count);
        return 0;
    }
    case RNDZAPENTCNT:
    case RNDCLEARPOOL:
        if (!capable(PRIV_ADMIN))
            return -EPERM;
        entropy_pools_init();
        return 0;
    default:
        return -EINVAL;
    }
}

// Both devices share this one list, so their watchers get the same notices.
static int random_dev_fasync(int fd, file *f, int on) {
    return fasync_helper(fd, f, on, &random_fasync);
}

const file_operations random_dev_fops = {
    .read = random_dev_read,
    .write = random_dev_write,
    .poll = random_dev_poll,
    .ioctl_nolock = random_dev_ioctl,
    .async_notify = random_dev_fasync,
};
EXPORT_KSYM(random_dev_fops);

const file_operations urandom_dev_fops = {
    .read = urandom_dev_read,
    .write = random_dev_write,
    .ioctl_nolock = random_dev_ioctl,
    .async_notify = random_dev_fasync,
};
EXPORT_KSYM(urandom_dev_fops);

// /proc/sys/kernel/random.

static int random_poolsize = INPUT_POOL_WORDS * 32;
// The lower bound of 8 bits keeps the threshold at one whole byte or more where the refill divides
// it by 8; the upper one is the input pool's full size.
static int random_min_read_thresh = 8, random_max_read_thresh = 4096;
static int random_min_write_thresh = 0, random_max_write_thresh = 4096;
static u8 random_boot_id[16];
static DEFINE_SPINLOCK(boot_id_lock);

// Writes 36 characters and a terminator, so buf needs at least 37 bytes.
static void uuid_text(const u8 *u, char *buf) {
    sprintf(buf,
            "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
            u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
            u[14], u[15]);
}

// The boot id made at its first read, or a new one for uuid.
static const u8 *random_uuid_of(sysctl_table *table, u8 *fresh) {
    // The row's data pointer tells the two apart, so this must be given the real table row and not
    // a copy with data changed.
    if (table->data != random_boot_id) {
        generate_random_uuid(fresh);
        return fresh;
    }
    // Keeps two first readers from each making an id. Once made, it is not written again, so it
    // can be read after the lock is released.
    irq_spin_guard g(&boot_id_lock);
    if (!random_boot_id[8]) // never 0 once made: the variant bit
        generate_random_uuid(random_boot_id);
    return random_boot_id;
}

static int random_uuid_text(sysctl_table *table, int write, void *buffer, size_t *lenp,
                            loff_t *ppos) {
    u8 fresh[16];
    char text[40];
    uuid_text(random_uuid_of(table, fresh), text);
    // A copy of the row carries the text buffer, leaving the shared row as it is for other
    // readers.
    sysctl_table t = *table;
    t.data = text;
    t.max_length = sizeof(text);
    return proc_dostring(&t, write, buffer, lenp, ppos);
}

static int random_uuid_binary(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
                              size_t newlen) {
    if (!oldval || !oldlenp)
        return 1;
    size_t len;
    if (get_user(len, oldlenp))
        return -EFAULT;
    if (!len)
        return 1;
    // A shorter length gets the leading bytes of the id, a longer one is cut to 16, and the length
    // used is written back.
    if (len > 16)
        len = 16;
    u8 fresh[16];
    const u8 *u = random_uuid_of(table, fresh);
    if (copy_to_user(oldval, u, len) || put_user(len, oldlenp))
        return -EFAULT;
    return 1;
}

// The boot_id and uuid rows share their handlers and differ in data, which the uuid row leaves
// null. The two thresholds are the writable rows, held within the bounds in extra_a and extra_b by
// the text handler. The empty row ends the table.
sysctl_table random_table[] = {
    { .binary_id = 1, .name = "poolsize", .data = &random_poolsize, .max_length = sizeof(int),
      .mode = 0444, .text_handler = proc_dointvec },
    { .binary_id = 2, .name = "entropy_avail", .data = &entropy_input_pool.entropy_count,
      .max_length = sizeof(int), .mode = 0444, .text_handler = proc_dointvec,
      .binary_strategy = sysctl_intvec },
    { .binary_id = 3, .name = "read_wakeup_threshold", .data = &random_read_wakeup_thresh,
      .max_length = sizeof(int), .mode = 0644, .text_handler = proc_dointvec_minmax,
      .binary_strategy = sysctl_intvec, .extra_a = &random_min_read_thresh,
      .extra_b = &random_max_read_thresh },
    { .binary_id = 4, .name = "write_wakeup_threshold", .data = &random_write_wakeup_thresh,
      .max_length = sizeof(int), .mode = 0644, .text_handler = proc_dointvec_minmax,
      .binary_strategy = sysctl_intvec, .extra_a = &random_min_write_thresh,
      .extra_b = &random_max_write_thresh },
    { .binary_id = 5, .name = "boot_id", .data = random_boot_id, .max_length = 16, .mode = 0444,
      .text_handler = random_uuid_text, .binary_strategy = random_uuid_binary },
    { .binary_id = 6, .name = "uuid", .max_length = 16, .mode = 0444,
      .text_handler = random_uuid_text, .binary_strategy = random_uuid_binary },
    {},
};
