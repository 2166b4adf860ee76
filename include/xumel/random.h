// Random numbers from the entropy pool (drivers/char/random.cpp).
#pragma once

#include <xumel/types.h>

struct file_operations;
struct gendisk;
struct sysctl_table;

// The timing of one source of entropy events: its last time (jiffies)
// and first and second deltas, and the no-credit flag in the top bit.
struct event_timing_state {
    u32 last_time;
    s32 last_delta, last_delta2;
    u32 dont_count;
};
#define TIMING_NO_CREDIT 0x80000000u

extern "C" {
void get_random_bytes(void *buf, int nbytes);
// 16 random bytes as a version 4 UUID.
void generate_random_uuid(u8 uuid[16]);
// Entropy from input events, interrupts and disks (callable from
// interrupts); the timing states of lines and disks that feed it.
void add_input_randomness(unsigned type, unsigned code, unsigned value);
void irq_random_state_init(unsigned irq);
void irq_randomness_add(unsigned irq);
void disk_random_state_init(gendisk *disk);
void disk_randomness_add(gendisk *disk);
// A value for address-space layout, and a page-aligned address in
// [start, end - len) or 0 when none fits.
unsigned random_int_hashed(void);
// Its hash and key, for its in-line form below.
extern u32 random_int_hash[4];
extern u32 random_int_key[16];
unsigned long random_range_page(unsigned long start, unsigned long end, unsigned long len);
// Resets the three pools (start-up and the reset ioctls).
int entropy_pools_init(void);
extern const file_operations random_dev_fops;
extern const file_operations urandom_dev_fops;
// /proc/sys/kernel/random.
extern sysctl_table random_table[];
}

// random_int_hashed in line, for a caller whose frame is there anyway: the
// hash's first word raised by the task's id, the tick and the time base's
// low word, one MD5 compression, that word. The caller brings current,
// jiffies, get_tbl and md5_transform (xumel/sched.h, xumel/jiffies.h,
// asm/reg.h, xumel/cryptohash.h).
#define random_int_hashed_in_line()                                                      \
    ({                                                                                   \
        random_int_hash[0] += (u32)current->task_id + (u32)jiffies + (u32)get_tbl();     \
        md5_transform(random_int_hash, random_int_key);                                  \
        random_int_hash[0];                                                              \
    })

// A program's stack top lowered by under 4 KB unless randomisation is off
// (the personality's bit or the setting), then 16-byte aligned: in line for
// the loader's two uses, in frames they keep anyway. The caller brings
// what random_int_hashed_in_line needs, ADDR_NO_RANDOMIZE
// (xumel/personality.h) and randomize_va_space (xumel/mm.h).
#define stack_top_randomize_align_in_line(top)                                           \
    ({                                                                                   \
        unsigned long top_ = (top);                                                      \
        if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)          \
            top_ -= random_int_hashed_in_line() & 0xfff;                                 \
        top_ & ~15UL;                                                                    \
    })

// The fast non-cryptographic generator (lib/random32.cpp): three combined
// Tausworthe generators. Not for keys.
struct rnd_state {
    u32 s1, s2, s3;
};

extern "C" {
u32 prandom32(rnd_state *state); // one step of a given state
u32 random32(void);
void srandom32(u32 entropy);
}

// The three pools (drivers/char/random.cpp): the input pool the events feed,
// and the two output pools behind /dev/random and /dev/urandom.
struct entropy_pool;
extern "C" {
extern entropy_pool entropy_input_pool;
extern entropy_pool entropy_blocking_pool;
extern entropy_pool entropy_nonblocking_pool;
}
