// The Intel/Sharp command set's chip state machine: acquiring a slot for a
// mode (waiting, suspending an erase for a read, taking a shared chip's
// engine from a sibling partition), giving it back, the status-polling wait
// with its time limits, and the operations that program nothing: read,
// direct access, sync, power suspend and resume.
#include <xumel/bitops.h>
#include <xumel/delay.h>
#include <xumel/errno.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/sched.h>
#include <xumel/timer.h>

#include "cfi_intel_internal.h"

static cfi_pri_intelext *map_ext(flash_map *map) {
    return (cfi_pri_intelext *)map->chip_info->ext_query;
}

void chip_sleep(flash_chip *chip) {
    wait_queue_t wait;
    init_waitqueue_entry(&wait, current);
    set_current_state(TASK_UNINTERRUPTIBLE);
    add_wait_queue(&chip->waiters, &wait);
    spin_unlock(chip->lock_ptr);
    schedule();
    remove_wait_queue(&chip->waiters, &wait);
    spin_lock(chip->lock_ptr);
}

// A microsecond with the slot's lock released, others run if due.
static void chip_pause(flash_chip *chip) REQUIRES(chip->lock_ptr) {
    spin_unlock(chip->lock_ptr);
    udelay(1);
    cond_resched();
    spin_lock(chip->lock_ptr);
}

// Whether an erase may be suspended for an acquisition in mode.
static bool erase_suspendable_for(flash_map *map, int mode) {
    cfi_pri_intelext *ext = map_ext(map);
    if (mode == CHIP_READY || mode == CHIP_POINTED)
        return true;
    return mode == CHIP_WRITING && ext && (ext->suspend_cmd & 1);
}

int wait_chip_ready(flash_map *map, flash_chip *chip, unsigned long adr, int mode) {
    unsigned long deadline = jiffies + 1000;
    if (mode == CHIP_SYNCING && chip->saved_state != CHIP_READY)
        goto sleep;
    switch (chip->cur_state) {
    case CHIP_STATUS: {
        map_word status = map_read(map, adr);
        if (chip_ready(map, status))
            return 0;
        // The busy work runs in another partition.
        if (chip->shared && cfi_lanes_all(status, 0x01, map, map->chip_info))
            return 0;
        chip_pause(chip);
        return -EAGAIN;
    }
    case CHIP_READY:
    case CHIP_CFI_QUERY:
    case CHIP_ID_QUERY:
        return 0;
    case CHIP_ERASING: {
        cfi_pri_intelext *ext = map_ext(map);
        if (!ext || !(ext->feature & INTELEXT_ERASE_SUSPEND) || !erase_suspendable_for(map, mode))
            goto sleep;
        chip_cmd(map, 0xb0, adr);
        chip_cmd(map, 0x70, adr);
        chip->saved_state = CHIP_ERASING;
        chip->cur_state = CHIP_ERASE_SUSPENDING;
        chip->erase_was_suspended = 1;
        for (;;) {
            map_word status = map_read(map, adr);
            if (chip_ready(map, status))
                break;
            if (time_after(jiffies, deadline)) {
                put_chip(map, chip, adr);
                printk(KERN_ERR "%s: Chip not ready after erase suspended: status = 0x%lx\n",
                       map->map_name, (unsigned long)status);
                return -EIO;
            }
            chip_pause(chip);
        }
        chip->cur_state = CHIP_STATUS;
        return 0;
    }
    case CHIP_XIP_ERASING:
        if (!erase_suspendable_for(map, mode))
            goto sleep;
        chip->saved_state = CHIP_XIP_ERASING;
        chip->cur_state = CHIP_READY;
        return 0;
    case CHIP_SHUTDOWN:
        return -EIO;
    case CHIP_POINTED:
        // Reads, and further points, share the array mode.
        if ((mode == CHIP_READY || mode == CHIP_POINTED) && chip->saved_state == CHIP_READY)
            return 0;
        goto sleep;
    default:
        goto sleep;
    }
sleep:
    chip_sleep(chip);
    return -EAGAIN;
}

static bool engine_mode(int mode) {
    return mode == CHIP_WRITING || mode == CHIP_ERASING || mode == CHIP_OTP_WRITING ||
           mode == CHIP_SHUTDOWN;
}

// A shared chip's engine taken for chip: 0, -EAGAIN to look again, or
// an error. Unchecked: the engine owner's slot lock is tried and held
// across chip's, slots found at run time.
// No guard: the owner's slot lock, found at run time, outlives the shared lock.
static __attribute__((noinline)) int grab_shared_engine(flash_map *map, flash_chip *chip, int mode)
    REQUIRES(chip->lock_ptr) {
    flash_chip_shared *shared = chip->shared;
    spin_lock(&shared->lock);
    flash_chip *owner = shared->writer;
    if (owner && owner != chip) {
        // The engine's owner must let go first: suspend its erase
        // or wait for it, in its own slot.
        int taken = spin_trylock(owner->lock_ptr);
        spin_unlock(&shared->lock);
        if (!taken)
            return -EAGAIN;
        spin_unlock(chip->lock_ptr);
        int ret = wait_chip_ready(map, owner, owner->base_offset, mode);
        spin_lock(chip->lock_ptr);
        if (ret) {
            spin_unlock(owner->lock_ptr);
            return ret;
        }
        spin_lock(&shared->lock);
        if (chip->cur_state == CHIP_SYNCING) {
            put_chip(map, owner, owner->base_offset);
            spin_unlock(owner->lock_ptr);
            spin_unlock(&shared->lock);
            return -EAGAIN;
        }
        spin_unlock(owner->lock_ptr);
    }
    // One erase suspended on the chip at a time.
    if (mode == CHIP_ERASING && shared->eraser && shared->eraser->saved_state == CHIP_ERASING) {
        spin_unlock(&shared->lock);
        chip_sleep(chip);
        return -EAGAIN;
    }
    shared->writer = chip;
    if (mode == CHIP_ERASING)
        shared->eraser = chip;
    spin_unlock(&shared->lock);
    return 0;
}

// Unchecked: the shared engine's step (grab_shared_engine) holds another
// slot's lock the analysis cannot name.
int grab_chip(flash_map *map, flash_chip *chip, unsigned long adr, int mode)
 {
    for (;;) {
        if (chip->shared && engine_mode(mode) && chip->cur_state != CHIP_SYNCING) {
            int ret = grab_shared_engine(map, chip, mode);
            if (ret == -EAGAIN)
                continue;
            if (ret)
                return ret;
        }
        // Most often the chip is in status mode and done: one look.
        if (likely(chip->cur_state == CHIP_STATUS) && mode != CHIP_SYNCING &&
            chip_ready(map, map_read(map, adr)))
            return 0;
        int ret = wait_chip_ready(map, chip, adr, mode);
        if (ret != -EAGAIN)
            return ret;
    }
}

// A shared chip's engine given back: true when that ended the release.
// Unchecked: the lender's slot lock is taken across chip's, a slot found
// at run time.
// No guard: the lender's slot lock, found at run time, outlives the shared lock.
static __attribute__((noinline)) bool put_shared_engine(flash_map *map, flash_chip *chip)
    REQUIRES(chip->lock_ptr) {
    flash_chip_shared *shared = chip->shared;
    spin_lock(&shared->lock);
    if (shared->writer == chip && chip->saved_state == CHIP_READY) {
        flash_chip *lender = shared->eraser;
        if (lender && lender != chip) {
            // A suspended eraser lent the engine: give it back and resume it.
            shared->writer = lender;
            spin_lock(lender->lock_ptr);
            spin_unlock(&shared->lock);
            spin_unlock(chip->lock_ptr);
            put_chip(map, lender, lender->base_offset);
            spin_lock(chip->lock_ptr);
            spin_unlock(lender->lock_ptr);
            wake_up(&chip->waiters);
            return true;
        }
        shared->writer = nullptr;
        shared->eraser = nullptr;
    } else if (shared->eraser == chip && shared->writer != chip) {
        // This slot's erase stays suspended while another partition programs.
        spin_unlock(&shared->lock);
        wake_up(&chip->waiters);
        return true;
    }
    spin_unlock(&shared->lock);
    return false;
}

// Unchecked as grab_chip: the shared engine's step holds another slot's lock.
void put_chip(flash_map *map, flash_chip *chip, unsigned long adr) {
    if (chip->shared && put_shared_engine(map, chip))
        return;
    switch (chip->saved_state) {
    case CHIP_ERASING:
        chip->cur_state = CHIP_ERASING;
        // A chip that has finished meanwhile ignores the status command.
        chip_cmd(map, 0xd0, adr);
        chip_cmd(map, 0x70, adr);
        chip->saved_state = CHIP_READY;
        chip->cur_state = CHIP_ERASING;
        break;
    case CHIP_XIP_ERASING:
        chip->cur_state = chip->saved_state;
        chip->saved_state = CHIP_READY;
        break;
    case CHIP_READY:
    case CHIP_STATUS:
    case CHIP_ID_QUERY:
        if (map->vpp_switch)
            map->vpp_switch(map, 0);
        break;
    default:
        printk(KERN_ERR "%s: put_chip() called with oldstate %d!!\n", map->map_name,
               chip->saved_state);
    }
    // Sleepers queue themselves with the slot's lock held, as it is here.
    if (waitqueue_active(&chip->waiters))
        wake_up(&chip->waiters);
}

int intel_wait_op_poll(flash_map *map, flash_chip *chip, unsigned long cmd_adr,
                       unsigned long inval_adr, unsigned long inval_len, u32 typ_us, u32 max_us) {
    int state = chip->cur_state;
    if (inval_len && map->inval_cache_hook) {
        spin_unlock(chip->lock_ptr);
        map->inval_cache_hook(map, inval_adr, inval_len);
        spin_lock(chip->lock_ptr);
    }
    long left = max_us ? max_us : 500000, reset = left;
    long step = typ_us / 2;
    for (;;) {
        map_word status = map_read(map, cmd_adr);
        if (chip_ready(map, status))
            break;
        // Time spent suspended does not count.
        if (chip->erase_was_suspended && state == CHIP_ERASING) {
            left = reset;
            chip->erase_was_suspended = 0;
        }
        if (chip->write_was_suspended && state == CHIP_WRITING) {
            left = reset;
            chip->write_was_suspended = 0;
        }
        if (left <= 0) {
            chip_cmd(map, 0x70, cmd_adr);
            chip->cur_state = CHIP_STATUS;
            return -ETIME;
        }
        spin_unlock(chip->lock_ptr);
        if (step >= 1000) {
            msleep(step / 1000);
            left -= step;
            step = 1000;
        } else {
            udelay(1);
            cond_resched();
            left--;
        }
        spin_lock(chip->lock_ptr);
        // Someone suspended the operation meanwhile: wait for its resume.
        while (chip->cur_state != state)
            chip_sleep(chip);
    }
    chip->cur_state = CHIP_STATUS;
    return 0;
}

// Device operations. An offset is a slot and an offset inside it.

static cfi_bank_info *mtd_cfi(mtd_device *mtd) { return ((flash_map *)mtd->driver_priv)->chip_info; }

static u64 slot_span(const cfi_bank_info *cfi) { return 1ull << cfi->chip_span_log2; }

// WINDOW16: the accesses are the window's 16-bit loads and stores, with no
// bus or width to test.
template <bool WINDOW16>
__attribute__((always_inline)) static inline int
intel_read_slot_as(flash_map *map, flash_chip *chip, unsigned long ofs, size_t len, u8 *buf,
                   size_t *retlen = nullptr) {
    unsigned long adr = chip->base_offset + ofs;
    const map_io io = WINDOW16 ? map_io{map, nullptr, (volatile u8 *)map->virt_base, 2}
                               : map_io_of(map);
    unsigned long cmd_adr = adr & ~(unsigned long)(io.width - 1);
    const cfi_buffer_cmds &k = map->chip_info->buffer_cmds;
    spin_guard g(chip->lock_ptr);
    int ret = grab_chip_in_line(io, chip, cmd_adr, CHIP_READY, k.s_ready);
    if (ret < 0) {
        if (retlen)
            *retlen = 0;
        return ret;
    }
    // The copy's own first barrier orders the command before it.
    if (ret == GRAB_STATUS_READY ||
        (ret == GRAB_TAKEN && chip->cur_state != CHIP_POINTED && chip->cur_state != CHIP_READY)) {
        map_io_store(io, k.c_read, cmd_adr);
        chip->cur_state = CHIP_READY;
    }
    if (WINDOW16)
        map_copy_from_window(map, buf, adr, len);
    else
        map_copy_from(map, buf, adr, len);
    // The count stored on each way apart, so that the way out takes no
    // choice of it.
    if (retlen)
        *retlen = len;
    put_chip_in_line(map, chip, cmd_adr);
    return 0;
}

static int intel_read_slot(flash_map *map, flash_chip *chip, unsigned long ofs, size_t len,
                           u8 *buf) {
    if (likely(!map->bus && map->bank_width == 2))
        return intel_read_slot_as<true>(map, chip, ofs, len, buf);
    return intel_read_slot_as<false>(map, chip, ofs, len, buf);
}

// The reads that take another form: any slots and bus.
static __noinline int intel_read_slots(flash_map *map, u64 from, size_t len, size_t *retlen,
                                       u8 *buf) {
    cfi_bank_info *cfi = map->chip_info;
    int slot = (int)(from >> cfi->chip_span_log2);
    u64 ofs = from - ((u64)slot << cfi->chip_span_log2);
    *retlen = 0;
    while (len && slot < cfi->chip_count) {
        size_t part = (size_t)min((u64)len, slot_span(cfi) - ofs);
        int ret = intel_read_slot(map, &cfi->chip_slots[slot], (unsigned long)ofs, part, buf);
        if (ret)
            return ret;
        *retlen += part;
        len -= part;
        buf += part;
        ofs = 0;
        slot++;
    }
    return 0;
}

extern "C" int intel_read(mtd_device *mtd, u64 from, size_t len, size_t *retlen, u8 *buf) {
    flash_map *map = (flash_map *)mtd->driver_priv;
    cfi_bank_info *cfi = map->chip_info;
    // The usual read: the window's 16-bit bus, inside a first slot below
    // 4 GiB, worked out in 32 bits.
    u32 span = cfi->buffer_cmds.window16_span;
    if (likely(len && !(u32)(from >> 32) && (u32)from < span &&
               len <= span - (u32)from)) {
        // One slot: all of it read or none.
        return intel_read_slot_as<true>(map, &cfi->chip_slots[0], (unsigned long)from, len, buf,
                                        retlen);
    }
    return intel_read_slots(map, from, len, retlen, buf);
}

extern "C" int intel_point(mtd_device *mtd, u64 from, size_t len, size_t *retlen, void **virt,
                           phys_addr_t *phys) {
    flash_map *map = (flash_map *)mtd->driver_priv;
    cfi_bank_info *cfi = map->chip_info;
    if (!map->virt_base || from + len > mtd->size)
        return -EINVAL;
    int slot = (int)(from >> cfi->chip_span_log2);
    u64 ofs = from - ((u64)slot << cfi->chip_span_log2);
    u64 first = cfi->chip_slots[slot].base_offset + ofs;
    *virt = (u8 *)map->virt_base + first;
    if (phys)
        *phys = map->phys_base + first;
    *retlen = 0;
    u64 last_end = cfi->chip_slots[slot].base_offset;
    while (len && slot < cfi->chip_count) {
        flash_chip *chip = &cfi->chip_slots[slot];
        // Slots that are not adjacent in the map cannot be pointed across.
        if (chip->base_offset != last_end)
            break;
        size_t part = (size_t)min((u64)len, slot_span(cfi) - ofs);
        unsigned long cmd_adr =
            (chip->base_offset + (unsigned long)ofs) & ~(unsigned long)(map->bank_width - 1);
        int ret;
        {
            spin_guard g(chip->lock_ptr);
            ret = grab_chip(map, chip, cmd_adr, CHIP_POINTED);
            if (!ret) {
                if (chip->cur_state != CHIP_POINTED && chip->cur_state != CHIP_READY)
                    chip_cmd(map, 0xff, cmd_adr);
                chip->cur_state = CHIP_POINTED;
                chip->point_refs++;
            }
        }
        if (ret)
            break;
        *retlen += part;
        len -= part;
        last_end = chip->base_offset + slot_span(cfi);
        ofs = 0;
        slot++;
    }
    return 0;
}

extern "C" void intel_unpoint(mtd_device *mtd, u64 from, size_t len) {
    flash_map *map = (flash_map *)mtd->driver_priv;
    cfi_bank_info *cfi = map->chip_info;
    int slot = (int)(from >> cfi->chip_span_log2);
    u64 ofs = from - ((u64)slot << cfi->chip_span_log2);
    while (len && slot < cfi->chip_count) {
        flash_chip *chip = &cfi->chip_slots[slot];
        size_t part = (size_t)min((u64)len, slot_span(cfi) - ofs);
        spin_guard g(chip->lock_ptr);
        if (chip->cur_state == CHIP_POINTED) {
            if (!--chip->point_refs)
                chip->cur_state = CHIP_READY;
        } else {
            printk(KERN_ERR "%s: Warning: unpoint called on non pointed region\n", map->map_name);
        }
        put_chip(map, chip, chip->base_offset);
        len -= part;
        ofs = 0;
        slot++;
    }
}

extern "C" void intel_sync(mtd_device *mtd) {
    flash_map *map = (flash_map *)mtd->driver_priv;
    cfi_bank_info *cfi = map->chip_info;
    int visited = 0;
    for (; visited < cfi->chip_count; visited++) {
        flash_chip *chip = &cfi->chip_slots[visited];
        spin_guard g(chip->lock_ptr);
        if (grab_chip(map, chip, chip->base_offset, CHIP_SYNCING))
            break;
        chip->saved_state = chip->cur_state;
        chip->cur_state = CHIP_SYNCING;
    }
    // The slot that failed is given back too: it is not in CHIP_SYNCING.
    for (int i = min(visited, cfi->chip_count - 1); i >= 0; i--) {
        flash_chip *chip = &cfi->chip_slots[i];
        spin_guard g(chip->lock_ptr);
        if (chip->cur_state == CHIP_SYNCING) {
            chip->cur_state = chip->saved_state;
            chip->saved_state = CHIP_READY;
            wake_up(&chip->waiters);
        }
    }
}

static bool intel_keeps_locks(mtd_device *mtd) {
    cfi_pri_intelext *ext = (cfi_pri_intelext *)mtd_cfi(mtd)->ext_query;
    return (mtd->flags & MTD_FLAG_LOCKED_AT_POWERUP) && ext && (ext->feature & INTELEXT_INSTANT_LOCK);
}

static void intel_save_locks(mtd_device *mtd) {
    for (int i = 0; i < mtd->numeraseregions; i++) {
        mtd_region_desc *r = &mtd->region_table[i];
        if (!r->lock_bits)
            continue;
        for (u32 b = 0; b < r->block_count; b++) {
            u64 ofs = r->region_start + (u64)b * r->block_size;
            if (cfi_varsize_frob(mtd, intel_block_lock_status, ofs, r->block_size, nullptr))
                __set_bit(b, r->lock_bits);
            else
                __clear_bit(b, r->lock_bits);
        }
    }
}

static void intel_restore_locks(mtd_device *mtd) {
    for (int i = 0; i < mtd->numeraseregions; i++) {
        mtd_region_desc *r = &mtd->region_table[i];
        if (!r->lock_bits)
            continue;
        for (u32 b = 0; b < r->block_count; b++)
            if (!test_bit(b, r->lock_bits))
                intel_unlock_range(mtd, r->region_start + (u64)b * r->block_size, r->block_size);
    }
}

extern "C" int intel_suspend(mtd_device *mtd) {
    flash_map *map = (flash_map *)mtd->driver_priv;
    cfi_bank_info *cfi = map->chip_info;
    if (intel_keeps_locks(mtd))
        intel_save_locks(mtd);
    int ret = 0, i;
    for (i = 0; i < cfi->chip_count && !ret; i++) {
        flash_chip *chip = &cfi->chip_slots[i];
        spin_guard g(chip->lock_ptr);
        switch (chip->cur_state) {
        case CHIP_READY:
        case CHIP_STATUS:
        case CHIP_CFI_QUERY:
        case CHIP_ID_QUERY:
            if (chip->saved_state == CHIP_READY) {
                chip_cmd(map, 0xff, chip->base_offset);
                chip->saved_state = chip->cur_state;
                chip->cur_state = CHIP_POWER_SUSPENDED;
            } else {
                printk(KERN_NOTICE "Flash device refused suspend due to pending operation "
                                   "(oldstate %d)\n",
                       chip->saved_state);
                ret = -EAGAIN;
            }
            break;
        case CHIP_POWER_SUSPENDED:
            break;
        default:
            printk(KERN_NOTICE "Flash device refused suspend due to active operation (state %d)\n",
                   chip->cur_state);
            ret = -EAGAIN;
        }
    }
    if (ret) {
        while (i--) {
            flash_chip *chip = &cfi->chip_slots[i];
            spin_guard g(chip->lock_ptr);
            if (chip->cur_state == CHIP_POWER_SUSPENDED) {
                chip->cur_state = chip->saved_state;
                chip->saved_state = CHIP_READY;
                wake_up(&chip->waiters);
            }
        }
    }
    return ret;
}

extern "C" void intel_resume(mtd_device *mtd) {
    flash_map *map = (flash_map *)mtd->driver_priv;
    cfi_bank_info *cfi = map->chip_info;
    for (int i = 0; i < cfi->chip_count; i++) {
        flash_chip *chip = &cfi->chip_slots[i];
        spin_guard g(chip->lock_ptr);
        // The chip may have lost power.
        if (chip->cur_state == CHIP_POWER_SUSPENDED) {
            chip_cmd(map, 0xff, chip->base_offset);
            chip->cur_state = CHIP_READY;
            chip->saved_state = CHIP_READY;
            wake_up(&chip->waiters);
        }
    }
    // The chips come up with every block locked; those that were open are
    // opened again.
    if (intel_keeps_locks(mtd))
        intel_restore_locks(mtd);
}
