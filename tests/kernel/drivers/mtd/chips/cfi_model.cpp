// The CFI register model: the query table built from its configuration, the
// Intel command set's modes and operations, and the log of bus writes.
#include <tests/kernel/drivers/mtd/chips/cfi_model.h>
#include <xumel/kernel.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>

// Simulates flash chips behind a flash_map: writes drive a small state machine for each chip or
// hardware partition, and reads answer according to the mode it is in. A command that needs
// further cycles sets a pending step, so that the next write to the same partition is taken as
// data or confirmation and not as a command. cfi_model_init must run first; it zeroes all state,
// which is why PEND_NONE has to be 0. The caller sets faults in the model's fields, and the log
// and counters show what reached the bus.
enum : int {
    PEND_NONE = 0,
    PEND_PROGRAM,
    PEND_ERASE,
    PEND_LOCK,
    PEND_BUF_COUNT,
    PEND_BUF_DATA,
    PEND_BUF_CONFIRM,
};

// Where the extended table starts within the query table; the pointers written at 0x15 and 0x19
// must agree with it.
#define MODEL_EXT_ADDR 0x40

// Works only for the map embedded in a model; a copy of the map would lead to a wrong address.
static cfi_model *to_model(flash_map *map) { return container_of(map, cfi_model, map); }

// Stores the low byte first, as CFI tables do: 0x1234 becomes 34 12.
static void put16(u8 *p, u16 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}

static void model_build_table(cfi_model *m) {
    const cfi_model_config &c = m->cfg;
    u8 *t = m->cfi;
    memset(t, 0, sizeof(m->cfi));
    t[0x10] = 'Q';
    t[0x11] = 'R';
    t[0x12] = 'Y';
    put16(t + 0x13, c.primary_id);
    put16(t + 0x15, MODEL_EXT_ADDR);
    put16(t + 0x17, c.alt_id);
    put16(t + 0x19, c.alt_id ? MODEL_EXT_ADDR : 0);
    t[0x1b] = 0x27;
    t[0x1c] = 0x36;
    t[0x1f] = c.word_typ;
    t[0x20] = c.buf_typ;
    t[0x21] = c.erase_typ;
    t[0x23] = c.word_max;
    t[0x24] = c.buf_max;
    t[0x25] = c.erase_max;
    t[0x27] = c.dev_size_log2;
    put16(t + 0x28, 2);
    put16(t + 0x2a, c.buf_log2);
    t[0x2c] = (u8)c.num_regions;
    for (int i = 0; i < c.num_regions; i++) {
        // The low half holds the block count minus one, the high half the block size in units of
        // 256 bytes. 64 blocks of 0x10000 give 0x0100003f, stored as 3f 00 00 01.
        u32 w = (c.regions[i].block_count - 1) | (c.regions[i].block_size / 256) << 16;
        for (int b = 0; b < 4; b++)
            t[0x2d + 4 * i + b] = (u8)(w >> (8 * b));
    }
    u8 *e = t + MODEL_EXT_ADDR;
    e[0] = 'P';
    e[1] = 'R';
    e[2] = 'I';
    e[3] = c.major;
    e[4] = c.minor;
    for (int b = 0; b < 4; b++)
        e[5 + b] = (u8)(c.feature >> (8 * b));
    e[9] = c.suspend_cmd;
    e[14] = 1; // protection fields
    // From here the sections follow one another with lengths that depend on the minor version, so
    // x walks over them in order. With minor '4' the last section starts at e + 24 without
    // partitions and at e + 38 with them.
    u8 *x = e + 19;
    if (c.minor >= '1')
        x += 2; // burst read: no further bytes
    if (c.minor >= '3') {
        *x++ = c.hw_parts ? 1 : 0;
        if (c.minor >= '4')
            x += 2;
        if (c.hw_parts) {
            put16(x, c.hw_parts);
            x[5] = 1; // one block type
            x += 14;
        }
    }
    if (c.minor >= '4') {
        x[0] = c.prog_shift;
        x[2] = 8;
        x[4] = 8;
    }
}

// The smallest block size is the unit of the lock table, so two blocks cannot share an entry. The
// fallback keeps a zero size from becoming a divisor.
static u32 model_granule(const cfi_model_config &c) {
    u32 g = c.regions[0].block_size;
    for (int i = 1; i < c.num_regions; i++)
        g = min(g, c.regions[i].block_size);
    return g ? g : 0x10000;
}

// The start and size of the block holding a chip offset.
static u32 model_block(const cfi_model *m, u32 chip_ofs, u32 *size = nullptr) {
    u32 start = 0;
    for (int i = 0; i < m->cfg.num_regions; i++) {
        u32 bs = m->cfg.regions[i].block_size, end = start + bs * m->cfg.regions[i].block_count;
        if (chip_ofs < end) {
            if (size)
                *size = bs;
            return start + (chip_ofs - start) / bs * bs;
        }
        start = end;
    }
    if (size)
        *size = 0;
    return chip_ofs;
}

static u32 model_block_base(const cfi_model *m, u32 chip_ofs) { return model_block(m, chip_ofs); }

// The chip an offset of the window reaches, and its offset there; null
// past the chips.
static cfi_model_chip *model_decode(cfi_model *m, u32 ofs, u32 *chip_ofs, u32 *index) {
    if (m->cfg.mirror)
        ofs %= m->chip_size;
    u32 i = ofs / m->chip_size;
    if (i >= m->cfg.chips)
        return nullptr;
    *chip_ofs = ofs % m->chip_size;
    *index = i;
    u32 parts = m->cfg.hw_parts && m->cfg.minor >= '3' ? m->cfg.hw_parts : 1;
    // With more partitions than the state array can hold, each chip falls back to a single state.
    if (parts * m->cfg.chips > CFI_MODEL_CHIPS)
        parts = 1;
    return &m->chip[i * parts + *chip_ofs / (m->chip_size / parts)];
}

// A block larger than the granule uses only the entry of its first granule, so any offset within
// the block finds the same lock.
static u32 lock_index(const cfi_model *m, u32 chip, u32 chip_ofs) {
    return (chip * m->chip_size + model_block_base(m, chip_ofs)) / m->lock_granule;
}

bool cfi_model_locked(const cfi_model *m, u32 ofs) {
    return m->locks[lock_index(m, ofs / m->chip_size, ofs % m->chip_size)];
}

void cfi_model_set_locked(cfi_model *m, u32 ofs, bool locked) {
    m->locks[lock_index(m, ofs / m->chip_size, ofs % m->chip_size)] = locked;
}

void cfi_model_lock_all(cfi_model *m) {
    // Covers the same number of entries as cfi_model_init allocates, so mem sizes and granule must
    // be set before.
    memset(m->locks, 1, m->cfg.chips * m->chip_size / m->lock_granule);
}

static map_word lanes_mask(const cfi_model *m) {
    // Four lanes are a case of their own because shifting a 32-bit 1 by 32 is undefined.
    return m->cfg.bank_width == 4 ? 0xffffffffu : (1u << (8 * m->cfg.bank_width)) - 1;
}

static void model_program(cfi_model *m, cfi_model_chip *c, u32 chip, u32 chip_ofs, map_word v) {
    u32 at = chip * m->chip_size + chip_ofs;
    // Counts attempts, failed ones included. Of several faults the lock wins, then low voltage,
    // then the injected error, and a failed program leaves memory alone.
    m->programs++;
    c->busy = m->program_busy;
    if (m->locks[lock_index(m, chip, chip_ofs)])
        c->status |= 0x12;
    else if (m->vpp_low)
        c->status |= 0x18;
    else if (m->program_error)
        c->status |= m->program_error;
    else
        for (int b = 0; b < m->cfg.bank_width; b++)
            m->mem[at + b] &= (u8)(v >> (8 * (m->cfg.bank_width - 1 - b)));
}

static void model_erase(cfi_model *m, cfi_model_chip *c, u32 chip, u32 chip_ofs) {
    // Counts confirmed attempts, failed ones too.
    m->erases++;
    c->busy = m->erase_busy;
    u32 size, base = model_block(m, chip_ofs, &size);
    if (m->locks[lock_index(m, chip, chip_ofs)]) {
        c->status |= 0x22;
    } else if (m->vpp_low) {
        c->status |= 0x28;
    } else if (m->erase_error_times > 0) {
        // Each failure uses up one, so a retry succeeds once the count is down to 0.
        m->erase_error_times--;
        c->status |= m->erase_error;
    } else {
        // The contents change at once, while busy only delays the ready bit; an erase that times
        // out has therefore still cleared the block.
        memset(m->mem + chip * m->chip_size + base, 0xff, size);
        c->erasing = true;
    }
}

static void model_write(flash_map *map, map_word val, unsigned long ofs) {
    cfi_model *m = to_model(map);
    // Logged before decoding and unmasked, so data cycles and writes past the chips appear too.
    // When the log is full, writes still take effect but are no longer recorded.
    if (m->nlog < CFI_MODEL_LOG)
        m->log[m->nlog++] = { (u32)ofs, val };
    u32 chip_ofs, chip;
    cfi_model_chip *c = model_decode(m, (u32)ofs, &chip_ofs, &chip);
    if (!c)
        return;
    map_word v = val & lanes_mask(m);
    u8 cmd = (u8)v;
    // Pending cycles come before the commands, since data may look like one: a program of 0x00ff
    // must not reset the chip.
    switch (c->pending) {
    case PEND_PROGRAM:
        model_program(m, c, chip, chip_ofs, v);
        c->pending = PEND_NONE;
        c->mode = MODEL_STATUS;
        return;
    case PEND_ERASE:
        // The block is the one named in the setup cycle, not in the confirmation. Anything but
        // 0xd0 sets both error bits, 0x30, the mark of a bad command sequence.
        if (cmd == 0xd0)
            model_erase(m, c, chip, c->op_adr);
        else
            c->status |= 0x30;
        c->pending = PEND_NONE;
        c->mode = MODEL_STATUS;
        return;
    case PEND_LOCK:
        if (cmd == 0x01 || cmd == 0xd0)
            m->locks[lock_index(m, chip, c->op_adr)] = cmd == 0x01;
        else
            c->status |= 0x30;
        // Lock changes are ready at once, even if an earlier operation left the chip busy.
        c->busy = 0;
        c->pending = PEND_NONE;
        c->mode = MODEL_STATUS;
        return;
    case PEND_BUF_COUNT:
        // The count arrives as words minus one: 5 announces 6 data cycles. The raw value is kept
        // for the first 16 cycles only, while the cycle counter goes on.
        c->buf_words = v + 1;
        if (m->buffer_cycles < 16)
            m->buffer_words[m->buffer_cycles] = v;
        m->buffer_cycles++;
        c->pending = PEND_BUF_DATA;
        return;
    case PEND_BUF_DATA: {
        u32 bsize = 1u << m->cfg.buf_log2;
        // Data must fall within one buffer length of the address that opened the cycle. A stray
        // word sets the sequence error but still uses up a count, so the confirmation stays in
        // step.
        if (chip_ofs < c->buf_base || chip_ofs >= c->buf_base + bsize)
            c->status |= 0x30;
        else
            model_program(m, c, chip, chip_ofs, v);
        if (!--c->buf_words)
            c->pending = PEND_BUF_CONFIRM;
        return;
    }
    case PEND_BUF_CONFIRM:
        if (cmd != 0xd0)
            c->status |= 0x30;
        c->busy = m->program_busy;
        c->pending = PEND_NONE;
        c->mode = MODEL_STATUS;
        return;
    }
    switch (cmd) {
    case 0xff:
    case 0xf0:
        c->mode = MODEL_ARRAY;
        break;
    case 0x98:
        // Variant 1 answers a query only right after 0xff, variant 2 only at 0x555 times the bus
        // width, which is 0xaaa for two bytes. Otherwise the mode stays as it is.
        if ((m->cfg.query_variant == 1 && c->last_cmd != 0xff) ||
            (m->cfg.query_variant == 2 && chip_ofs != 0x555u * m->cfg.bank_width))
            break;
        c->mode = MODEL_QUERY;
        break;
    case 0x90:
        c->mode = MODEL_ID;
        break;
    case 0x70:
        c->mode = MODEL_STATUS;
        break;
    case 0x50:
        // Clears the error bits but keeps 0x40, which goes away only when the erase resumes.
        c->status &= ~0x3a;
        break;
    case 0x10:
    case 0x40:
    case 0x41:
        c->pending = PEND_PROGRAM;
        c->op_adr = chip_ofs;
        break;
    case 0x20:
        c->pending = PEND_ERASE;
        c->op_adr = chip_ofs;
        break;
    case 0x60:
        c->pending = PEND_LOCK;
        c->op_adr = chip_ofs;
        break;
    case 0xe8:
    case 0xe9:
        c->buf_base = chip_ofs;
        c->pending = PEND_BUF_COUNT;
        // Status can be read at once, before the count is written.
        c->mode = MODEL_STATUS;
        break;
    case 0xb0:
        // Ignored unless an erase is running. The remaining busy count is set aside and zeroed, so
        // the next status read shows ready together with 0x40.
        if (c->erasing && !c->suspended) {
            c->suspended = true;
            c->busy_saved = c->busy;
            c->busy = 0;
            c->status |= 0x40;
            c->mode = MODEL_STATUS;
        }
        break;
    case 0xd0:
        // As a first cycle 0xd0 means resume. The erase goes on with what was left: suspended
        // after 3 of 10 busy reads, it has 7 to go.
        if (c->suspended) {
            c->suspended = false;
            c->busy = c->busy_saved;
            c->status &= ~0x40;
            c->mode = MODEL_STATUS;
        }
        break;
    default:
        break; // unlock cycles of other command sets
    }
    c->last_cmd = cmd;
}

static map_word model_status_read(cfi_model_chip *c) {
    if (c->busy < 0)
        return c->status;
    if (c->busy > 0) {
        // Time passes only through status reads: with busy at 10, ten reads lack 0x80 and the
        // eleventh has it.
        c->busy--;
        return c->status;
    }
    // A suspended erase also reads as ready but is not over; keeping the flag lets it be suspended
    // again after a resume.
    if (!c->suspended)
        c->erasing = false;
    return c->status | 0x80;
}

static map_word model_read(flash_map *map, unsigned long ofs) {
    cfi_model *m = to_model(map);
    u32 chip_ofs, chip;
    cfi_model_chip *c = model_decode(m, (u32)ofs, &chip_ofs, &chip);
    if (!c)
        return 0;
    int bw = m->cfg.bank_width;
    switch (c->mode) {
    case MODEL_QUERY: {
        // One table byte for each bus word: with a 16-bit bus the 'Q' at 0x10 is read at offset
        // 0x20.
        u32 a = chip_ofs / bw;
        return a < sizeof(m->cfi) ? m->cfi[a] : 0;
    }
    case MODEL_ID:
        if (chip_ofs == 0)
            return m->cfg.maker;
        if (chip_ofs == (u32)bw)
            return m->cfg.device;
        // The lock state appears in each block, two bus words from its start: at 0x20004 for the
        // block at 0x20000 on a 16-bit bus.
        if (chip_ofs - model_block_base(m, chip_ofs) == 2u * bw)
            return m->locks[lock_index(m, chip, chip_ofs)] ? 1 : 0;
        return 0;
    case MODEL_STATUS:
        return model_status_read(c);
    default: {
        map_word w = 0;
        u32 at = chip * m->chip_size + (chip_ofs & ~(u32)(bw - 1));
        for (int b = 0; b < bw; b++)
            w = w << 8 | m->mem[at + b];
        return w;
    }
    }
}

// Bulk reads see the array only in array mode; anything else shows 0xee.
static void model_copy_from(flash_map *map, void *to, unsigned long from, size_t len) {
    cfi_model *m = to_model(map);
    u8 *dst = (u8 *)to;
    for (size_t i = 0; i < len; i++) {
        u32 chip_ofs, chip;
        // Decoded byte by byte, since a copy may run from one partition into another that is in a
        // different mode.
        cfi_model_chip *c = model_decode(m, (u32)(from + i), &chip_ofs, &chip);
        dst[i] = c && c->mode == MODEL_ARRAY ? m->mem[chip * m->chip_size + chip_ofs] : 0xee;
    }
}

static const flash_bus_ops model_bus = {
    .read = model_read,
    .write = model_write,
    .copy_from = model_copy_from,
};

// Only counts the calls; whether a program or erase fails for low voltage depends on vpp_low
// alone.
static void model_vpp(flash_map *map, int on) {
    cfi_model *m = to_model(map);
    if (on)
        m->vpp_on_calls++;
    else
        m->vpp_off_calls++;
}

bool cfi_model_init(cfi_model *m, const cfi_model_config &cfg, u32 window) {
    // Drops any buffers still held, so an earlier model must be freed first. cfg must not refer to
    // m->cfg, which is zeroed here before it is copied.
    memset(m, 0, sizeof(*m));
    m->cfg = cfg;
    m->chip_size = 1u << cfg.dev_size_log2;
    m->lock_granule = model_granule(cfg);
    u32 total = cfg.chips * m->chip_size;
    m->mem = (u8 *)vmalloc(total);
    m->locks = (u8 *)kzalloc(total / m->lock_granule, GFP_KERNEL);
    if (!m->mem || !m->locks) {
        cfi_model_free(m);
        return false;
    }
    memset(m->mem, 0xff, total);
    // Needs the lock table, chip size and granule set above.
    if (cfg.locked_at_powerup)
        cfi_model_lock_all(m);
    model_build_table(m);
    m->map.map_name = "model";
    m->map.map_size = window ? window : total;
    m->map.bank_width = cfg.bank_width;
    m->map.vpp_switch = model_vpp;
    m->map.bus = &model_bus;
    return true;
}

void cfi_model_free(cfi_model *m) {
    vfree(m->mem);
    kfree(m->locks);
    m->mem = nullptr;
    m->locks = nullptr;
}

int cfi_model_count(const cfi_model *m, map_word cmd, int from) {
    int n = 0;
    for (int i = from; i < m->nlog; i++)
        n += m->log[i].val == cmd;
    return n;
}

// Returns the log index of the first match, so two results can be compared for order; -1 means no
// match.
int cfi_model_find(const cfi_model *m, u32 ofs, map_word val, int from) {
    for (int i = from; i < m->nlog; i++)
        if (m->log[i].ofs == ofs && m->log[i].val == val)
            return i;
    return -1;
}
