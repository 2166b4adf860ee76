// The Intel/Sharp chip state machine and its program, erase and lock
// operations on the register model: word and buffer splits, status errors
// and time-outs, erase retries, lock bits kept across suspend on chips that
// power up locked, suspend refused while busy, direct access, the reset
// at reboot, an erase suspended for a read or waited for, the engine of a
// partitioned chip, and the lock registers of firmware-hub parts.
#include <drivers/mtd/chips/cfi_intel_internal.h>
#include <xumel/bitops.h>
#include <xumel/completion.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/string.h>
#include <xumel/timer.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/drivers/mtd/chips/cfi_model.h>
#include <tests/kernel/framework/log_text.h>

// Runs the flash driver against a simulated chip and checks both sides: the return codes and slot
// states of the driver, and the bus writes, memory and status bits the model records. A test picks
// a configuration, calls probe(), plants faults or states directly in the shared model or the
// bank, drives the returned mtd_device and ends with done(). The model is one static object, so a
// test must be finished with it, and with any thread using it, before the next probe(). Tests that
// search the bus log note model.nlog first, so that earlier writes do not count.
static cfi_model model;

// cfi_model_init zeroes the map with the rest of the model, so there is a bank to return only
// after a successful probe().
static cfi_bank_info *bank(void) { return model.map.chip_info; }

// A window of 0 is taken by cfi_model_init as the full size of all chips.
static mtd_device *probe(const cfi_model_config &cfg, u32 window = 0) {
    return cfi_model_probe(&model, cfg, window);
}

static void done(mtd_device *mtd) { cfi_model_done(&model, mtd); }

static int erase_done_calls;
static void note_erase_done(erase_info *req) { erase_done_calls++; }

// The request lives on the stack, so this relies on erase_blocks being finished with it on return.
// The hook counts completions, which lets a test see that a failed erase does not report itself
// done.
static int erase_at(mtd_device *mtd, u64 ofs, u64 len = 0x10000) {
    erase_info req = {};
    req.target = mtd;
    req.erase_start = ofs;
    req.erase_len = len;
    req.failed_at = MTD_FAIL_ADDR_NONE;
    req.done_hook = note_erase_done;
    return mtd->erase_blocks(mtd, &req);
}

static void intel_word_writes(xtest *t) {
    mtd_device *mtd = probe({});
    XT_ASSERT(t, mtd);
    static const u8 data[] = { 0x11, 0x22, 0x33, 0x44 };
    size_t written = 0;
    int from = model.nlog;
    // Four bytes from offset 3 end at offset 6 and touch the 16-bit words at 2, 4 and 6, hence
    // three program commands.
    XT_EXPECT_EQ(t, mtd->write_bytes(mtd, 3, 4, &written, data), 0);
    XT_EXPECT_EQ(t, written, 4u);
    // The partial words carry 0xff where nothing is written.
    XT_EXPECT(t, cfi_model_find(&model, 2, 0xff11, from) >= 0);
    // The lower address travels in the high byte: 0x22 belongs to offset 4 and 0x33 to offset 5.
    XT_EXPECT(t, cfi_model_find(&model, 4, 0x2233, from) >= 0);
    XT_EXPECT(t, cfi_model_find(&model, 6, 0x44ff, from) >= 0);
    XT_EXPECT_EQ(t, cfi_model_count(&model, 0x40, from), 3);
    XT_EXPECT_EQ(t, model.programs, 3);
    // The six bytes start at offset 2. The model ANDs data into memory, so the 0xff padding leaves
    // offsets 2 and 7 as they were.
    static const u8 want[] = { 0xff, 0x11, 0x22, 0x33, 0x44, 0xff };
    XT_EXPECT(t, !memcmp(model.mem + 2, want, sizeof(want)));
    // Programming is switched on for each word and off when the slot goes idle.
    XT_EXPECT_EQ(t, model.vpp_on_calls, 3);
    XT_EXPECT(t, model.vpp_off_calls >= 3);
    u8 back[6];
    size_t got;
    XT_EXPECT_EQ(t, mtd->read(mtd, 2, 6, &got, back), 0);
    XT_EXPECT(t, !memcmp(back, want, sizeof(want)));
    done(mtd);
}

static void intel_buffer_writes(xtest *t) {
    cfi_model_config cfg;
    cfg.buf_typ = 1;
    cfg.buf_max = 1;
    // A buffer of 2^5 = 32 bytes. A cycle must stay inside one aligned buffer, so 100 bytes from
    // offset 20 are split at 32, 64 and 96.
    cfg.buf_log2 = 5;
    mtd_device *mtd = probe(cfg);
    XT_ASSERT(t, mtd);
    static u8 data[100];
    for (int i = 0; i < 100; i++)
        data[i] = (u8)(i * 7 + 1);
    size_t written = 0;
    XT_EXPECT_EQ(t, mtd->write_bytes(mtd, 20, sizeof(data), &written, data), 0);
    XT_EXPECT_EQ(t, written, sizeof(data));
    // Cycles of 12, 32, 32 and 24 bytes: one word fewer than each carries.
    XT_ASSERT(t, model.buffer_cycles == 4);
    // The count cycle carries words minus one: 12 bytes are 6 words and give 5, 32 bytes give 15,
    // 24 bytes give 11.
    static const u32 counts[] = { 5, 15, 15, 11 };
    for (int i = 0; i < 4; i++)
        XT_EXPECT_EQ(t, model.buffer_words[i], counts[i]);
    XT_EXPECT(t, !memcmp(model.mem + 20, data, sizeof(data)));
    XT_EXPECT_EQ(t, model.mem[19], 0xff);
    XT_EXPECT_EQ(t, model.mem[120], 0xff);

    // An odd start: the first word begins with 0xff.
    static const u8 odd[] = { 1, 2, 3, 4, 5 };
    // The empty middle segment must not end the write early, and the words must be joined across
    // segments. Bytes 0x201 to 0x205 lie in the words at 0x200, 0x202 and 0x204, so the fifth
    // cycle of this model has the count 3 - 1 = 2.
    kvec v[] = { { (void *)odd, 2 }, { (void *)odd, 0 }, { (void *)(odd + 2), 3 } };
    XT_EXPECT_EQ(t, mtd->write_vector(mtd, v, 3, 0x201, &written), 0);
    XT_EXPECT_EQ(t, written, 5u);
    XT_EXPECT_EQ(t, model.buffer_words[4], 2u);
    XT_EXPECT(t, !memcmp(model.mem + 0x201, odd, 5));
    XT_EXPECT_EQ(t, model.mem[0x200], 0xff);
    XT_EXPECT_EQ(t, model.mem[0x206], 0xff);

    // Status bits left over from an earlier failure are cleared first.
    model.chip[0].status |= 0x10;
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, mtd->write_bytes(mtd, 0x300, 2, &written, odd), 0);
    // The 90 is hexadecimal: the ready bit 0x80 that the model adds on a status read, plus the
    // 0x10 planted above.
    XT_EXPECT(t, log_contains(mark, "SR.4 or SR.5 bits set in buffer write (status 90). Clearing.\n"));
    done(mtd);
}

// Does nothing; only its being non-null matters to intel_buffer_cmds_init.
static void no_invalidation(flash_map *, unsigned long, size_t) {}

// The one-chip buffer cycle on the window's 16-bit bus calls no cache
// invalidation: a map with a hook never takes it.
static void intel_window16_forms(xtest *t) {
    mtd_device *mtd = probe({});
    XT_ASSERT(t, mtd);
    // The window below is a copy of the map, but its chip_info still points to the live bank, so
    // each init call overwrites the bank's commands. They are put back before the device is torn
    // down.
    const cfi_buffer_cmds saved = bank()->buffer_cmds;
    static const struct {
        bool hook;
        bool one16;
    } cases[] = { { false, true }, { true, false } };
    for (const auto &c : cases) {
        flash_map window = model.map;
        window.bus = nullptr;
        window.inval_cache_hook = c.hook ? no_invalidation : nullptr;
        intel_buffer_cmds_init(&window);
        XT_EXPECT(t, bank()->buffer_cmds.window16_span != 0);
        XT_EXPECT_EQ(t, bank()->buffer_cmds.one16_half != 0, c.one16);
    }
    bank()->buffer_cmds = saved;
    done(mtd);
}

// A fresh model and device with one injected failure.
struct fault {
    bool locked, vpp;
    // Bits the model ORs into the status. The ready bit comes on top, so 0x20 is reported as 0xa0.
    u8 error;
    // times is the number of erases that fail before one succeeds, and programs ignore it. busy is
    // the number of status reads that still show the chip at work; a negative value keeps it so
    // for good.
    int times, busy;
};

// The faults go in after the probe because cfi_model_init clears the whole model. The lock is set
// on the block at 0x20000, so the tests must aim there to hit it.
static mtd_device *probe_faulty(cfi_model_config cfg, const fault &f, bool erase) {
    mtd_device *mtd = probe(cfg);
    if (!mtd)
        return nullptr;
    if (f.locked)
        cfi_model_set_locked(&model, 0x20000, true);
    model.vpp_low = f.vpp;
    if (erase) {
        model.erase_error = f.error;
        model.erase_error_times = f.times;
        model.erase_busy = f.busy;
    } else {
        model.program_error = f.error;
        model.program_busy = f.busy;
    }
    return mtd;
}

static void intel_erase_statuses(xtest *t) {
    // An erase that ends with 0x20 is tried again up to three times. With times = 3 the first try
    // and two retries fail and the third retry succeeds; with times = 4 all four tries fail and
    // the caller gets -EIO. The other failures are not retried.
    struct {
        fault f;
        int ret;
        bool erased;
        const char *message;
        int retries;
    } cases[] = {
        { {}, 0, true, nullptr, 0 },
        { { .locked = true }, -EROFS, false, nullptr, 0 },
        { { .error = 0x20, .times = 3 }, 0, true, nullptr, 3 },
        { { .error = 0x20, .times = 4 }, -EIO, false,
          "model: block erase failed at 0x00020000 (status 0xa0)\n", 3 },
        { { .error = 0x30, .times = 1 }, -EINVAL, false,
          "model: block erase error: (bad command sequence, status 0xb0)\n", 0 },
        { { .vpp = true }, -EIO, false, "model: block erase error: (bad VPP)\n", 0 },
        // The model erased at once and never says it is ready.
        { { .busy = -1 }, -ETIME, true, "model: block erase error: (status timeout)\n", 0 },
    };
    for (const auto &c : cases) {
        mtd_device *mtd = probe_faulty({}, c.f, true);
        XT_ASSERT(t, mtd);
        // A fresh model is already all 0xff, so the block is zeroed first; otherwise the check of
        // its last byte, 0x2ffff, could not tell an erase from none.
        memset(model.mem + 0x20000, 0, 0x10000);
        erase_done_calls = 0;
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, erase_at(mtd, 0x20000), c.ret);
        XT_EXPECT_EQ(t, erase_done_calls, c.ret ? 0 : 1);
        XT_EXPECT_EQ(t, model.mem[0x2ffff], c.erased ? 0xff : 0);
        if (c.message)
            XT_EXPECT(t, log_contains(mark, c.message));
        char text[2048];
        XT_EXPECT_EQ(t, count_substr(log_since(mark, text, sizeof(text)), ". Retrying...\n"),
                     c.retries);
        // A locked block is reported by the return code alone; no line with the map's name may
        // appear in the log.
        if (c.ret == -EROFS)
            XT_EXPECT(t, !log_contains(mark, "model: "));
        // Success or failure, the slot must end idle in status mode, ready for the next operation.
        XT_EXPECT_EQ(t, bank()->chip_slots[0].cur_state, CHIP_STATUS);
        done(mtd);
    }
}

static void intel_program_statuses(xtest *t) {
    struct {
        fault f;
        bool buffer;
        int ret;
        const char *message;
    } cases[] = {
        { { .locked = true }, false, -EROFS, nullptr },
        { { .vpp = true }, false, -EIO, "model: word write error (bad VPP)\n" },
        { { .error = 0x10 }, false, -EINVAL, "model: word write error (status 0x90)\n" },
        { { .busy = -1 }, false, -ETIME, "model: word write error (status timeout)\n" },
        { { .locked = true }, true, -EROFS, nullptr },
        { { .vpp = true }, true, -EIO, "model: buffer write error (bad VPP)\n" },
        { { .busy = -1 }, true, -ETIME, "model: buffer write error (status timeout)\n" },
    };
    for (const auto &c : cases) {
        cfi_model_config cfg;
        // These two settings alone move the same write from the word path to the buffer path, as
        // the expected messages show.
        if (c.buffer) {
            cfg.buf_typ = 1;
            cfg.buf_max = 1;
        }
        mtd_device *mtd = probe_faulty(cfg, c.f, false);
        XT_ASSERT(t, mtd);
        static const u8 data[] = { 0, 0, 0, 0 };
        // Starts at a wrong value so that the 0 expected below must have been stored by the call,
        // also when it fails.
        size_t written = 99;
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, mtd->write_bytes(mtd, 0x20000, 4, &written, data), c.ret);
        XT_EXPECT_EQ(t, written, 0u);
        if (c.message)
            XT_EXPECT(t, log_contains(mark, c.message));
        else
            XT_EXPECT(t, !log_contains(mark, "model: "));
        done(mtd);
    }
}

static void intel_lock_bits(xtest *t) {
    mtd_device *mtd = probe({});
    XT_ASSERT(t, mtd);
    // The range covers the two blocks at 0x10000 and 0x20000; the block at 0x30000 checks that the
    // end is exclusive.
    XT_EXPECT_EQ(t, mtd->lock_range(mtd, 0x10000, 0x20000), 0);
    XT_EXPECT(t, cfi_model_locked(&model, 0x10000) && cfi_model_locked(&model, 0x20000));
    XT_EXPECT(t, !cfi_model_locked(&model, 0x30000));
    XT_EXPECT_EQ(t, cfi_varsize_frob(mtd, intel_block_lock_status, 0x20000, 0x10000, nullptr), 1);
    XT_EXPECT_EQ(t, cfi_varsize_frob(mtd, intel_block_lock_status, 0x30000, 0x10000, nullptr), 0);
    XT_EXPECT_EQ(t, erase_at(mtd, 0x20000), -EROFS);
    XT_EXPECT_EQ(t, mtd->unlock_range(mtd, 0x20000, 0x10000), 0);
    XT_EXPECT_EQ(t, erase_at(mtd, 0x20000), 0);
    // Unlocking one block must leave its neighbour's lock in place.
    XT_EXPECT(t, cfi_model_locked(&model, 0x10000));
    // Half a block cannot be locked on its own, so the length 0x8000 is refused.
    XT_EXPECT_EQ(t, mtd->lock_range(mtd, 0x10000, 0x8000), -EINVAL);
    done(mtd);
}

static void intel_locks_across_suspend(xtest *t) {
    cfi_model_config cfg;
    cfg.feature = INTELEXT_INSTANT_LOCK;
    // The model starts with all blocks locked, so the checks below see an unlocked block only if
    // the driver has unlocked it.
    cfg.locked_at_powerup = true;
    mtd_device *mtd = probe(cfg);
    XT_ASSERT(t, mtd);
    XT_ASSERT(t, mtd->flags & MTD_FLAG_LOCKED_AT_POWERUP);
    add_mtd_device(mtd);
    XT_EXPECT(t, !cfi_model_locked(&model, 0x30000));
    XT_EXPECT_EQ(t, mtd->lock_range(mtd, 0x30000, 0x10000), 0);
    XT_EXPECT_EQ(t, mtd->power_suspend(mtd), 0);
    // The lock bits are indexed by block within the region: 0x30000 / 0x10000 = 3. Suspend has to
    // record them, since the chip forgets which blocks were open.
    XT_EXPECT(t, test_bit(3, mtd->region_table[0].lock_bits));
    XT_EXPECT(t, !test_bit(2, mtd->region_table[0].lock_bits));
    XT_EXPECT_EQ(t, bank()->chip_slots[0].cur_state, CHIP_POWER_SUSPENDED);
    // Power comes back with every block locked.
    cfi_model_lock_all(&model);
    mtd->power_resume(mtd);
    XT_EXPECT(t, bank()->chip_slots[0].cur_state != CHIP_POWER_SUSPENDED);
    XT_EXPECT(t, cfi_model_locked(&model, 0x30000));
    // Resume unlocks the blocks whose saved bit is clear, up to the last one at 0xf0000, and
    // leaves block 3 locked.
    XT_EXPECT(t, !cfi_model_locked(&model, 0x20000));
    XT_EXPECT(t, !cfi_model_locked(&model, 0xf0000));
    del_mtd_device(mtd);
    done(mtd);
}

static void intel_suspend_refused(xtest *t) {
    cfi_model_config cfg;
    cfg.chips = 2;
    mtd_device *mtd = probe(cfg);
    XT_ASSERT(t, mtd);
    flash_chip *c0 = &bank()->chip_slots[0], *c1 = &bank()->chip_slots[1];
    // The busy state is planted in the second chip so that suspend has already dealt with the
    // first one when it is refused.
    c1->cur_state = CHIP_ERASING;
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, mtd->power_suspend(mtd), -EAGAIN);
    XT_EXPECT(t, log_contains(mark, "Flash device refused suspend due to active operation (state 4)\n"));
    // A refusal must undo the first chip's suspend; otherwise that chip would stay unusable
    // although the system keeps running.
    XT_EXPECT_EQ(t, c0->cur_state, CHIP_READY);
    XT_EXPECT_EQ(t, c0->saved_state, CHIP_READY);
    // Here the chip itself looks idle, but saved_state says an erase still waits beneath, which
    // must block a suspend as well.
    c1->cur_state = CHIP_STATUS;
    c1->saved_state = CHIP_ERASING;
    XT_EXPECT_EQ(t, mtd->power_suspend(mtd), -EAGAIN);
    XT_EXPECT(t, log_contains(mark, "Flash device refused suspend due to pending operation (oldstate 4)\n"));
    c1->saved_state = CHIP_READY;
    XT_EXPECT_EQ(t, mtd->power_suspend(mtd), 0);
    XT_EXPECT_EQ(t, c1->cur_state, CHIP_POWER_SUSPENDED);
    mtd->power_resume(mtd);
    XT_EXPECT_EQ(t, c0->cur_state, CHIP_READY);
    XT_EXPECT_EQ(t, c1->cur_state, CHIP_READY);
    done(mtd);
}

static void intel_point_refs(xtest *t) {
    mtd_device *mtd = probe({});
    XT_ASSERT(t, mtd);
    size_t len;
    void *virt;
    phys_addr_t phys;
    // Without a virt_base there is no memory to point into, so the call fails.
    XT_EXPECT_EQ(t, mtd->point(mtd, 0, 16, &len, &virt, &phys), -EINVAL);
    model.map.virt_base = model.mem;
    // The base does not fit in 32 bits, so a physical address cut short on the way would show up
    // below.
    model.map.phys_base = 0x1000000000ull;
    XT_EXPECT_EQ(t, mtd->point(mtd, 0x100, 16, &len, &virt, &phys), 0);
    XT_EXPECT_EQ(t, len, 16u);
    XT_EXPECT(t, virt == model.mem + 0x100);
    XT_EXPECT_EQ(t, phys, 0x1000000100ull);
    // The physical address is optional. This second call adds a reference to the same slot.
    XT_EXPECT_EQ(t, mtd->point(mtd, 0x200, 16, &len, &virt, nullptr), 0);
    flash_chip *chip = &bank()->chip_slots[0];
    XT_EXPECT_EQ(t, chip->point_refs, 2);
    // The second byte would lie past the end of the device, so the range is refused.
    XT_EXPECT_EQ(t, mtd->point(mtd, 0xfffff, 2, &len, &virt, nullptr), -EINVAL);
    mtd->unpoint(mtd, 0x100, 16);
    // One reference is left, so the slot stays pointed; only the last unpoint makes it ready
    // again.
    XT_EXPECT_EQ(t, chip->cur_state, CHIP_POINTED);
    mtd->unpoint(mtd, 0x200, 16);
    XT_EXPECT_EQ(t, chip->cur_state, CHIP_READY);
    u32 mark = log_mark();
    mtd->unpoint(mtd, 0x200, 16);
    XT_EXPECT(t, log_contains(mark, "model: Warning: unpoint called on non pointed region\n"));
    // A read while pointed needs no command.
    XT_EXPECT_EQ(t, mtd->point(mtd, 0x100, 16, &len, &virt, nullptr), 0);
    int from = model.nlog;
    u8 b[4];
    XT_EXPECT_EQ(t, mtd->read(mtd, 0x100, 4, &len, b), 0);
    XT_EXPECT_EQ(t, model.nlog, from);
    mtd->unpoint(mtd, 0x100, 16);
    model.map.virt_base = nullptr;
    done(mtd);
}

static void intel_reset_at_reboot(xtest *t) {
    cfi_model_config cfg;
    cfg.minor = '3';
    cfg.feature = INTELEXT_SIMULTANEOUS;
    cfg.hw_parts = 4;
    cfg.dev_size_log2 = 22;
    // The regions must add up to the chip size: 64 blocks of 0x10000 are 4 MiB, or 2^22. Four
    // partitions then hold 1 MiB each, which is why the loop below uses i << 20.
    cfg.regions[0] = { 0x10000, 64 };
    mtd_device *mtd = probe(cfg);
    XT_ASSERT(t, mtd);
    XT_ASSERT(t, bank()->chip_count == 4);
    static const u8 data[] = { 0x12, 0x34 };
    size_t n;
    int from = model.nlog, off_before = model.vpp_off_calls;
    // Calls the hook directly, as a reboot would, without rebooting.
    mtd->reboot_hook.notifier_call(&mtd->reboot_hook, 0, nullptr);
    // Every partition, not only the first, is back in array mode for good.
    for (int i = 0; i < 4; i++) {
        XT_EXPECT_EQ(t, bank()->chip_slots[i].cur_state, CHIP_SHUTDOWN);
        XT_EXPECT(t, cfi_model_find(&model, (u32)i << 20, 0xff, from) >= 0);
    }
    XT_EXPECT_EQ(t, model.vpp_off_calls - off_before, 4);
    XT_EXPECT(t, !bank()->chip_slots[0].shared->writer);
    u8 b[2];
    // A slot that is shut down refuses both reads and programs, so nothing can take the chip out
    // of array mode again.
    XT_EXPECT_EQ(t, mtd->read(mtd, 0, 2, &n, b), -EIO);
    XT_EXPECT_EQ(t, mtd->write_bytes(mtd, 0x100000, 2, &n, data), -EIO);
    done(mtd);
}

struct erase_job {
    mtd_device *mtd;
    u64 ofs;
    // Written by the eraser's thread; read it only after finished has completed.
    int ret;
    completion finished;
};

static int erase_job_run(void *arg) {
    erase_job *job = (erase_job *)arg;
    // The result has to be stored before complete(), which lets the test read it and leave the
    // stack frame that holds the job.
    job->ret = erase_at(job->mtd, job->ofs);
    complete(&job->finished);
    return 0;
}

// Starts an erase in a thread of its own and waits until the chip runs it.
static bool erase_started(erase_job *job, mtd_device *mtd, u64 ofs) {
    job->mtd = mtd;
    job->ofs = ofs;
    // Neither 0 nor a negative error, so a job that has not run cannot pass for a finished one.
    job->ret = 1;
    init_completion(&job->finished);
    task_struct *task = kthread_create(erase_job_run, job, "xt-erase");
    if (IS_ERR(task))
        return false;
    wake_up_process(task);
    for (int i = 0; i < 100 && !model.erases; i++)
        msleep(1);
    return model.erases;
}

// A long erase: the eraser sleeps between its status reads.
static cfi_model_config slow_erase_config(u32 feature) {
    cfi_model_config cfg;
    cfg.feature = feature;
    // CFI gives both as powers of two: a typical erase of 2^2 = 4 ms and a limit of 2^2 times
    // that.
    cfg.erase_typ = 2;
    cfg.erase_max = 2;
    return cfg;
}

static void intel_read_suspends_erase(xtest *t) {
    mtd_device *mtd = probe(slow_erase_config(INTELEXT_ERASE_SUSPEND));
    XT_ASSERT(t, mtd);
    model.mem[0x50000] = 0x5a;
    // Ten status reads show the erase at work, which leaves time for the read to arrive in the
    // middle.
    model.erase_busy = 10;
    erase_job job;
    XT_ASSERT(t, erase_started(&job, mtd, 0x20000));
    int from = model.nlog;
    u8 b = 0;
    size_t n;
    XT_EXPECT_EQ(t, mtd->read(mtd, 0x50000, 1, &n, &b), 0);
    XT_EXPECT_EQ(t, b, 0x5a);
    // Suspend and resume are written at the address being read, not at the block under erase. The
    // indexes come from one log, so comparing them proves the order.
    int suspend = cfi_model_find(&model, 0x50000, 0xb0, from);
    int resume = cfi_model_find(&model, 0x50000, 0xd0, from);
    XT_EXPECT(t, suspend >= 0 && resume > suspend);
    // The read came back while the erase was still unfinished, so it did suspend it and not wait
    // for it.
    XT_EXPECT(t, !completion_done(&job.finished));
    wait_for_completion(&job.finished);
    XT_EXPECT_EQ(t, job.ret, 0);
    XT_EXPECT_EQ(t, model.mem[0x2ffff], 0xff);
    // The eraser must clear the mark once it is done.
    XT_EXPECT(t, !bank()->chip_slots[0].erase_was_suspended);
    done(mtd);
}

static void intel_read_waits_for_erase(xtest *t) {
    // With no feature bits the chip offers no erase suspend, so the read can only wait until the
    // erase is over.
    mtd_device *mtd = probe(slow_erase_config(0));
    XT_ASSERT(t, mtd);
    model.mem[0x50000] = 0x5a;
    model.erase_busy = 10;
    erase_job job;
    XT_ASSERT(t, erase_started(&job, mtd, 0x20000));
    int from = model.nlog;
    u8 b = 0;
    size_t n;
    XT_EXPECT_EQ(t, mtd->read(mtd, 0x50000, 1, &n, &b), 0);
    XT_EXPECT_EQ(t, b, 0x5a);
    XT_EXPECT_EQ(t, cfi_model_count(&model, 0xb0, from), 0);
    // The erase must have ended before the read returned. The wait below also keeps the job alive
    // until its thread has signalled.
    XT_EXPECT(t, completion_done(&job.finished));
    wait_for_completion(&job.finished);
    XT_EXPECT_EQ(t, job.ret, 0);
    done(mtd);
}

// A program in one partition waits for the erase another runs: the chip
// programs nothing while an erase is suspended.
static void intel_partition_engine(xtest *t) {
    cfi_model_config cfg = slow_erase_config(INTELEXT_ERASE_SUSPEND | INTELEXT_SIMULTANEOUS);
    cfg.minor = '3';
    cfg.hw_parts = 4;
    cfg.dev_size_log2 = 22;
    cfg.regions[0] = { 0x10000, 64 };
    mtd_device *mtd = probe(cfg);
    XT_ASSERT(t, mtd);
    model.erase_busy = 10;
    erase_job job;
    XT_ASSERT(t, erase_started(&job, mtd, 0x20000));
    flash_chip_shared *shared = bank()->chip_slots[0].shared;
    // The erasing partition holds the shared engine both as writer and as eraser, and both must be
    // given up at the end.
    XT_EXPECT(t, shared->writer == &bank()->chip_slots[0]);
    XT_EXPECT(t, shared->eraser == &bank()->chip_slots[0]);
    int from = model.nlog;
    static const u8 data[] = { 0xa5, 0x5a };
    size_t n;
    // Offset 0x100000 is in the second 1 MiB partition. Its own slot is idle, so only the shared
    // engine makes this write wait.
    XT_EXPECT_EQ(t, mtd->write_bytes(mtd, 0x100000, 2, &n, data), 0);
    XT_EXPECT(t, completion_done(&job.finished));
    XT_EXPECT_EQ(t, cfi_model_count(&model, 0xb0, from), 0);
    XT_EXPECT(t, !memcmp(model.mem + 0x100000, data, 2));
    wait_for_completion(&job.finished);
    XT_EXPECT_EQ(t, job.ret, 0);
    XT_EXPECT(t, !shared->writer && !shared->eraser);
    done(mtd);
}

static void intel_fwh_lock_registers(xtest *t) {
    cfi_model_config cfg;
    cfg.chips = 2;
    cfg.dev_size_log2 = 22;
    cfg.regions[0] = { 0x10000, 64 };
    mtd_device *mtd = probe(cfg);
    XT_ASSERT(t, mtd);
    // The registers of the first chip would lie below the window.
    XT_EXPECT_EQ(t, fwh_lock_range(mtd, 0x10000, 0x10000), -EIO);
    // The second chip is left in status mode by a program.
    static const u8 data[] = { 1, 2 };
    size_t n;
    XT_EXPECT_EQ(t, mtd->write_bytes(mtd, 0x400000, 2, &n, data), 0);
    int from = model.nlog;
    XT_EXPECT_EQ(t, fwh_lock_range(mtd, 0x410000, 0x10000), 0);
    // The register of a block lies 0x400000 below it, at offset 2: 0x410002 - 0x400000 = 0x10002.
    // The model has no such registers and takes neither 0x01 nor 0x00 as a command, so the log is
    // where the writes can be seen.
    XT_EXPECT(t, cfi_model_find(&model, 0x10002, 0x01, from) >= 0);
    XT_EXPECT_EQ(t, fwh_unlock_range(mtd, 0x410000, 0x10000), 0);
    XT_EXPECT(t, cfi_model_find(&model, 0x10002, 0x00, from) >= 0);
    flash_chip *chip = &bank()->chip_slots[1];
    XT_EXPECT_EQ(t, chip->cur_state, CHIP_STATUS);
    XT_EXPECT_EQ(t, chip->saved_state, CHIP_READY);
    // A sync after the register writes does not wait for a resume.
    mtd->sync_all(mtd);
    XT_EXPECT_EQ(t, chip->cur_state, CHIP_STATUS);
    done(mtd);
}

static void intel_sync_idle(xtest *t) {
    cfi_model_config cfg;
    cfg.chips = 2;
    mtd_device *mtd = probe(cfg);
    XT_ASSERT(t, mtd);
    // One slot is ready and the other in status mode. A sync must put each back into the state it
    // found and leave no saved state behind.
    bank()->chip_slots[1].cur_state = CHIP_STATUS;
    mtd->sync_all(mtd);
    XT_EXPECT_EQ(t, bank()->chip_slots[0].cur_state, CHIP_READY);
    XT_EXPECT_EQ(t, bank()->chip_slots[1].cur_state, CHIP_STATUS);
    XT_EXPECT_EQ(t, bank()->chip_slots[1].saved_state, CHIP_READY);
    done(mtd);
}

XTEST_SUITE(cfi_intel, XTEST_CASE(intel_word_writes), XTEST_CASE(intel_buffer_writes),
            XTEST_CASE(intel_window16_forms),
            XTEST_CASE(intel_erase_statuses), XTEST_CASE(intel_program_statuses),
            XTEST_CASE(intel_lock_bits), XTEST_CASE(intel_locks_across_suspend),
            XTEST_CASE(intel_suspend_refused), XTEST_CASE(intel_point_refs),
            XTEST_CASE(intel_reset_at_reboot), XTEST_CASE(intel_read_suspends_erase),
            XTEST_CASE(intel_read_waits_for_erase), XTEST_CASE(intel_partition_engine),
            XTEST_CASE(intel_fwh_lock_registers), XTEST_CASE(intel_sync_idle));
