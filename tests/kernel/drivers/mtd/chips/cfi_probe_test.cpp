// CFI probing and the Intel/Sharp set-up on the register model: bus
// geometries and query variants, tables without regions, aliases, several
// chip sets, chips larger than the window, command sets that are not
// there, extended-table versions, region sums, hardware partitions, the
// write method, locked power-up, operation times, fixup order and the
// per-block walk over erase regions.
#include <drivers/mtd/chips/cfi_intel_internal.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/mtd/cfi.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/drivers/mtd/chips/cfi_model.h>
#include <tests/kernel/framework/log_text.h>

static cfi_model model;

// Valid only after a probe that returned a device: a refused probe leaves chip_info null, as the
// failing cases check.
static cfi_bank_info *bank(void) { return model.map.chip_info; }

static mtd_device *probe(const cfi_model_config &cfg, u32 window = 0) {
    return cfi_model_probe(&model, cfg, window);
}

// Takes null after a refused probe: there is no device to destroy then, but the model still has to
// be freed.
static void done(mtd_device *mtd) { cfi_model_done(&model, mtd); }

static void cfi_probe_x16_on_16bit_bus(xtest *t) {
    // The mark is taken before the probe so that the same text logged by an earlier case cannot
    // satisfy the check.
    u32 mark = log_mark();
    mtd_device *mtd = probe({});
    XT_ASSERT(t, mtd);
    XT_EXPECT(t, log_contains(mark, "model: Found 1 x16 devices at 0x0 in 16-bit bank\n"));
    // Two x8 chips side by side came first: reset commands in both lanes.
    XT_EXPECT_EQ(t, model.log[0].val, 0xf0f0u);
    // One 16-bit chip fills the 16-bit bus by itself, so nothing is interleaved and the chip's
    // width is the whole 2 bytes.
    XT_EXPECT_EQ(t, bank()->interleave_count, 1);
    XT_EXPECT_EQ(t, bank()->chip_width, 2);
    XT_EXPECT_EQ(t, bank()->chip_count, 1);
    // The span is a power of two: 1 << 20 is 0x100000, the 16 blocks of 0x10000 that the default
    // configuration has.
    XT_EXPECT_EQ(t, bank()->chip_span_log2, 20u);
    XT_EXPECT_EQ(t, bank()->maker_id, 0x89);
    XT_EXPECT_EQ(t, bank()->device_id, 0x18);
    XT_EXPECT_EQ(t, mtd->type, MTD_TYPE_NOR);
    XT_EXPECT_EQ(t, mtd->flags, 0xc00u);
    XT_EXPECT_EQ(t, mtd->size, 0x100000ull);
    XT_EXPECT_EQ(t, mtd->erasesize, 0x10000u);
    XT_EXPECT_STREQ(t, mtd->name, "model");
    // The chip is back in array mode.
    XT_EXPECT_EQ(t, model.chip[0].mode, MODEL_ARRAY);
    done(mtd);
}

static void cfi_probe_query_variants(xtest *t) {
    for (int variant = 0; variant < 3; variant++) {
        cfi_model_config cfg;
        cfg.query_variant = variant;
        // Variant 2 answers the query only at 0x555 and is tried on an 8-bit bus; the other two
        // variants use the 16-bit one.
        cfg.bank_width = variant == 2 ? 1 : 2;
        mtd_device *mtd = probe(cfg);
        XT_EXPECT(t, mtd);
        done(mtd);
    }
}

static void cfi_probe_no_regions(xtest *t) {
    cfi_model_config cfg;
    // Without erase regions the chip is turned down quietly: neither a "Found" line nor a
    // gen_probe complaint may appear, and no bank may stay on the map.
    cfg.num_regions = 0;
    u32 mark = log_mark();
    XT_EXPECT(t, !probe(cfg));
    XT_EXPECT(t, !log_contains(mark, "Found"));
    XT_EXPECT(t, !log_contains(mark, "gen_probe"));
    XT_EXPECT(t, !model.map.chip_info);
    done(nullptr);
}

static void cfi_probe_alias(xtest *t) {
    cfi_model_config cfg;
    cfg.mirror = true;
    u32 mark = log_mark();
    // The window is 2 MiB over a 1 MiB chip, so its upper half shows the same chip again. Counting
    // that as a second chip would double the device's size and make writes to one half change the
    // other.
    mtd_device *mtd = probe(cfg, 0x200000);
    XT_ASSERT(t, mtd);
    XT_EXPECT(t, log_contains(mark, "model: Found an alias at 0x100000 for the chip at 0x0\n"));
    XT_EXPECT_EQ(t, bank()->chip_count, 1);
    XT_EXPECT_EQ(t, mtd->size, 0x100000ull);
    done(mtd);
}

static void cfi_probe_two_chip_sets(xtest *t) {
    cfi_model_config cfg;
    cfg.chips = 2;
    // The regions must add up to the chip: 8 x 0x2000 is 0x10000, and 15 x 0x10000 is 0xf0000,
    // together 0x100000.
    cfg.regions[0] = { 0x2000, 8 };
    cfg.regions[1] = { 0x10000, 15 };
    cfg.num_regions = 2;
    mtd_device *mtd = probe(cfg);
    XT_ASSERT(t, mtd);
    XT_EXPECT_EQ(t, bank()->chip_count, 2);
    XT_EXPECT_EQ(t, bank()->chip_slots[1].base_offset, 0x100000u);
    XT_EXPECT_EQ(t, mtd->size, 0x200000ull);
    // With mixed block sizes the device reports the larger one; the small blocks show only in the
    // region table.
    XT_EXPECT_EQ(t, mtd->erasesize, 0x10000u);
    // Two regions on each of two chip sets give four entries, since the table repeats the regions
    // per chip. Asserted before the loop indexes the table.
    XT_ASSERT(t, mtd->numeraseregions == 4);
    // Chip 0 region 0, chip 0 region 1, chip 1 region 0, chip 1 region 1.
    static const u64 starts[] = { 0, 0x10000, 0x100000, 0x110000 };
    static const u32 sizes[] = { 0x2000, 0x10000, 0x2000, 0x10000 };
    for (int i = 0; i < 4; i++) {
        XT_EXPECT_EQ(t, mtd->region_table[i].region_start, starts[i]);
        XT_EXPECT_EQ(t, mtd->region_table[i].block_size, sizes[i]);
    }
    done(mtd);
}

static void cfi_probe_chip_larger_than_window(xtest *t) {
    u32 mark = log_mark();
    // The window is 512 KiB, half of the default 1 MiB chip. The probe still succeeds, but the
    // device covers only the half that can be reached.
    mtd_device *mtd = probe({}, 0x80000);
    XT_ASSERT(t, mtd);
    XT_EXPECT(t, log_contains(mark, "NOR chip too large to fit in mapping. Attempting to cope...\n"));
    XT_EXPECT(t, log_contains(mark, "Reducing visibility of 1024KiB chip to 512KiB\n"));
    XT_EXPECT_EQ(t, mtd->size, 0x80000ull);
    done(mtd);
}

static void cfi_probe_command_sets(xtest *t) {
    // The first row's primary set is missing, so the probe logs that and succeeds through the
    // alternate 0x0001. The next two are accepted by their primary id alone. The last has no
    // usable set in either place and fails.
    struct {
        u16 primary, alt;
        bool found;
        const char *message;
    } cases[] = {
        { 0x0002, 0x0001, true, "Support for command set 0002 not present\n" },
        { 0x0003, 0x0000, true, nullptr },
        { 0x0200, 0x0000, true, nullptr },
        { 0xffff, 0x0000, false, "gen_probe: No supported Vendor Command Set found\n" },
    };
    for (const auto &c : cases) {
        cfi_model_config cfg;
        cfg.primary_id = c.primary;
        cfg.alt_id = c.alt;
        u32 mark = log_mark();
        mtd_device *mtd = probe(cfg);
        XT_EXPECT_EQ(t, mtd != nullptr, c.found);
        if (c.message)
            XT_EXPECT(t, log_contains(mark, c.message));
        // A refusal this late, after the chip answered the query, must still leave no bank on the
        // map.
        if (!mtd)
            XT_EXPECT(t, !model.map.chip_info);
        done(mtd);
    }
}

static void cfi_probe_table_versions(xtest *t) {
    // Versions are ASCII digits, not numbers. The rows sit on both sides of the limit: 1.5 is
    // accepted, while 1.6 and the next major version are refused.
    struct {
        u8 major, minor;
        bool found;
    } cases[] = { { '1', '0', true }, { '1', '5', true }, { '1', '6', false }, { '2', '0', false } };
    for (const auto &c : cases) {
        cfi_model_config cfg;
        cfg.major = c.major;
        cfg.minor = c.minor;
        u32 mark = log_mark();
        mtd_device *mtd = probe(cfg);
        XT_EXPECT_EQ(t, mtd != nullptr, c.found);
        // Expected for refused versions as well as for accepted ones.
        XT_EXPECT(t, log_contains(mark, " Intel/Sharp Extended Query Table at 0x0040\n"));
        if (!c.found) {
            char want[80];
            snprintf(want, sizeof(want), "  Unknown Intel/Sharp Extended Query version %c.%c.\n",
                     c.major, c.minor);
            XT_EXPECT(t, log_contains(mark, want));
        }
        done(mtd);
    }
}

// Maker 0x0089's device 0x881c says 1.3 and means 1.1: no partition regions.
static void cfi_probe_881c_table(xtest *t) {
    cfi_model_config cfg;
    cfg.device = 0x881c;
    cfg.minor = '3';
    // Same feature, partition count and sizes as cfi_probe_hw_partitions, which does get split.
    // Here the minor version is rewritten to '1', so the chip stays one slot instead of four.
    cfg.feature = INTELEXT_SIMULTANEOUS;
    cfg.hw_parts = 4;
    cfg.dev_size_log2 = 22;
    cfg.regions[0] = { 0x10000, 64 };
    mtd_device *mtd = probe(cfg);
    XT_ASSERT(t, mtd);
    XT_EXPECT_EQ(t, ((cfi_pri_intelext *)bank()->ext_query)->minor, '1');
    XT_EXPECT_EQ(t, bank()->chip_count, 1);
    done(mtd);
}

static void cfi_probe_region_sum(xtest *t) {
    cfi_model_config cfg;
    // The query now claims 1 << 21, or 0x200000 bytes, while the default regions still add up to
    // 16 x 0x10000 = 0x100000. The mismatch must refuse the chip.
    cfg.dev_size_log2 = 21;
    u32 mark = log_mark();
    XT_EXPECT(t, !probe(cfg));
    XT_EXPECT(t, log_contains(mark, "Sum of regions (100000) != total size of set of interleaved "
                                    "chips (200000)\n"));
    done(nullptr);
}

static void cfi_probe_hw_partitions(xtest *t) {
    cfi_model_config cfg;
    cfg.minor = '4';
    cfg.feature = INTELEXT_SIMULTANEOUS;
    cfg.hw_parts = 4;
    // The exponent gives the programming region's size: 1 << 4 is 16 bytes, which becomes the
    // device's writesize below.
    cfg.prog_shift = 4;
    cfg.dev_size_log2 = 22;
    cfg.regions[0] = { 0x10000, 64 };
    u32 mark = log_mark();
    mtd_device *mtd = probe(cfg);
    XT_ASSERT(t, mtd);
    XT_EXPECT(t, log_contains(mark, "model: program region size/ctrl_valid/ctrl_inval = 16/8/8\n"));
    XT_EXPECT(t, log_contains(mark, "model: 1 set(s) of 1 interleaved chips --> 4 partitions of "
                                    "1024 KiB\n"));
    XT_ASSERT(t, bank()->chip_count == 4);
    // Each partition becomes a slot of its own: 4 MiB over four is 1 MiB, hence a span of 20 bits
    // and bases 1 MiB apart.
    XT_EXPECT_EQ(t, bank()->chip_span_log2, 20u);
    for (int i = 0; i < 4; i++) {
        XT_EXPECT_EQ(t, bank()->chip_slots[i].base_offset, (u32)i << 20);
        // The partitions belong to one chip, so their slots point to one shared structure, while
        // each keeps its own lock.
        XT_EXPECT(t, bank()->chip_slots[i].shared == bank()->chip_slots[0].shared);
        XT_EXPECT(t, bank()->chip_slots[i].lock_ptr == &bank()->chip_slots[i]._spinlock);
    }
    // The comparison in the loop would also hold if every pointer were null, so the first is
    // checked by itself.
    XT_EXPECT(t, bank()->chip_slots[0].shared);
    XT_EXPECT_EQ(t, mtd->writesize, 16u);
    // An exact match: with programming regions the device must not carry MTD_FLAG_BIT_WRITABLE or
    // any other flag.
    XT_EXPECT_EQ(t, mtd->flags, (u32)MTD_FLAG_WRITABLE);
    done(mtd);

    // Partitions smaller than an erase block are refused.
    cfg.hw_parts = 128;
    // 4 MiB over 128 partitions would be 32 KiB each, half of a 64 KiB erase block.
    mark = log_mark();
    XT_EXPECT(t, !probe(cfg));
    XT_EXPECT(t, log_contains(mark, "cfi_intelext_partition_fixup: bad number of hw partitions "
                                    "(128)\n"));
    done(nullptr);
}

static void cfi_probe_write_method(xtest *t) {
    cfi_model_config cfg;
    // The default configuration gives a typical buffer write time of 0, which means no buffer:
    // writes go word by word and there is no vector write.
    mtd_device *mtd = probe(cfg);
    XT_ASSERT(t, mtd);
    XT_EXPECT(t, mtd->write_bytes == intel_write_words);
    XT_EXPECT(t, !mtd->write_vector);
    XT_EXPECT(t, mtd->point == intel_point);
    done(mtd);
    // Only this field changes, so a non-zero buffer time is what selects the buffered methods.
    cfg.buf_typ = 3;
    u32 mark = log_mark();
    mtd = probe(cfg);
    XT_ASSERT(t, mtd);
    XT_EXPECT(t, log_contains(mark, "Using buffer write method\n"));
    XT_EXPECT(t, mtd->write_bytes == intel_write_via_buffer);
    XT_EXPECT(t, mtd->write_vector == intel_writev);
    done(mtd);
}

static void cfi_probe_locked_at_powerup(xtest *t) {
    // The flag needs both the maker 0x0089 and the instant-lock feature; the second row lacks the
    // feature, the third has another maker.
    struct {
        u16 maker;
        u32 feature;
        bool locked;
    } cases[] = { { 0x0089, INTELEXT_INSTANT_LOCK, true },
                  { 0x0089, 0, false },
                  { 0x00b0, INTELEXT_INSTANT_LOCK, false } };
    for (const auto &c : cases) {
        cfi_model_config cfg;
        cfg.maker = c.maker;
        cfg.feature = c.feature;
        // The blocks start locked in every row, so what registration leaves open depends on the
        // flag alone.
        cfg.locked_at_powerup = true;
        mtd_device *mtd = probe(cfg);
        XT_ASSERT(t, mtd);
        XT_EXPECT_EQ(t, (bool)(mtd->flags & MTD_FLAG_LOCKED_AT_POWERUP), c.locked);
        // Registration opens the blocks of a device that powers up locked.
        add_mtd_device(mtd);
        XT_EXPECT_EQ(t, cfi_model_locked(&model, 0x30000), !c.locked);
        XT_EXPECT_EQ(t, cfi_model_locked(&model, 0xf0000), !c.locked);
        // Registration is undone before done() destroys the device.
        del_mtd_device(mtd);
        done(mtd);
    }
}

static void cfi_probe_operation_times(xtest *t) {
    // Typical times are powers of two, in µs for writes and ms for erases, and each maximum is a
    // shift on top: 1 << 4 = 16 µs, 16 << 2 = 64 µs; 1 << 9 = 512 ms, doubled to 1024000 µs. Where
    // a typical or maximum exponent is 0, words and erases take fixed defaults instead of a shift
    // by zero, and buffers take 0.
    struct {
        u8 word_typ, word_max, buf_typ, buf_max, erase_typ, erase_max;
        u32 word, word_max_us, buffer, buffer_max, erase, erase_max_us;
    } cases[] = {
        { 4, 2, 5, 3, 9, 1, 16, 64, 32, 256, 512000, 1024000 },
        { 0, 3, 0, 3, 0, 3, 50000, 400000, 0, 0, 2000000, 16000000 },
        { 4, 0, 5, 0, 9, 0, 16, 400000, 32, 0, 512000, 16000000 },
    };
    for (const auto &c : cases) {
        cfi_model_config cfg;
        cfg.word_typ = c.word_typ;
        cfg.word_max = c.word_max;
        cfg.buf_typ = c.buf_typ;
        cfg.buf_max = c.buf_max;
        cfg.erase_typ = c.erase_typ;
        cfg.erase_max = c.erase_max;
        mtd_device *mtd = probe(cfg);
        XT_ASSERT(t, mtd);
        const flash_chip *chip = &bank()->chip_slots[0];
        XT_EXPECT_EQ(t, chip->word_write_us, c.word);
        XT_EXPECT_EQ(t, chip->word_write_max_us, c.word_max_us);
        XT_EXPECT_EQ(t, chip->buffer_write_us, c.buffer);
        XT_EXPECT_EQ(t, chip->buffer_write_max_us, c.buffer_max);
        XT_EXPECT_EQ(t, chip->erase_us, c.erase);
        XT_EXPECT_EQ(t, chip->erase_max_us, c.erase_max_us);
        done(mtd);
    }
}

static char fixup_events[64];
// Appends the entry's own argument, so the string shows which fixups ran and in what order.
static void fixup_note(mtd_device *mtd, void *arg) { strlcat(fixup_events, (const char *)arg, 64); }

static void cfi_fixup_matches_in_order(xtest *t) {
    mtd_device *mtd = probe({});
    XT_ASSERT(t, mtd);
    // Every matching entry must run, not just the first or the closest. The model is maker 0x0089,
    // device 0x0018, so "st " fails on the maker and "other " on the device. The table is passed
    // without a length; the zero entry ends it.
    static const cfi_fixup_entry table[] = {
        { CFI_ANY_ID, CFI_ANY_ID, fixup_note, (void *)"any " },
        { 0x0020, CFI_ANY_ID, fixup_note, (void *)"st " },
        { 0x0089, CFI_ANY_ID, fixup_note, (void *)"intel " },
        { 0x0089, 0x0018, fixup_note, (void *)"this " },
        { 0x0089, 0x0019, fixup_note, (void *)"other " },
        { 0, 0, nullptr, nullptr },
    };
    fixup_events[0] = '\0';
    cfi_fixup(mtd, table);
    XT_EXPECT_STREQ(t, fixup_events, "any intel this ");
    done(mtd);
}

static void cfi_fixup_atmel(xtest *t) {
    cfi_model_config cfg;
    cfg.maker = 0x001f;
    // This would select buffered writes, as in cfi_probe_write_method, so the word method expected
    // below shows that the Atmel fixup took them away.
    cfg.buf_typ = 3;
    // Atmel's features byte: erase suspend (bit 1), block locking (bit 3), bit 6.
    cfg.feature = 0x4a;
    u32 mark = log_mark();
    mtd_device *mtd = probe(cfg);
    XT_ASSERT(t, mtd);
    XT_EXPECT(t, log_contains(mark, "atmel Features: 4a\n"));
    // The byte is translated, not copied: 0x4a has bits 1, 3 and 6 set, the resulting 0x212 bits
    // 1, 4 and 9.
    XT_EXPECT_EQ(t, ((cfi_pri_intelext *)bank()->ext_query)->feature, 0x212u);
    // No buffer programming on these parts.
    XT_EXPECT(t, mtd->write_bytes == intel_write_words);
    done(mtd);
}

static char frob_calls[128];
// Records each call as offset+length in hex. Returning 0 reports success, so the walk goes on to
// the next block.
static int frob_note(flash_map *map, flash_chip *chip, unsigned long ofs, unsigned long len,
                     void *arg) {
    size_t n = strlen(frob_calls);
    snprintf(frob_calls + n, sizeof(frob_calls) - n, "%lx+%lx ", ofs, len);
    return 0;
}

static void cfi_varsize_regions(xtest *t) {
    cfi_model_config cfg;
    cfg.chips = 2;
    cfg.regions[0] = { 0x8000, 2 };
    cfg.regions[1] = { 0x10000, 15 };
    cfg.num_regions = 2;
    mtd_device *mtd = probe(cfg);
    XT_ASSERT(t, mtd);
    // Offsets reach the callback relative to their chip: 0xf0000 is the first chip's last block,
    // and the walk then continues at 0 on the second with two 0x8000 blocks. The -EINVAL rows
    // start inside a block, end inside one, and run past the 0x200000 end. An empty range right at
    // the end is accepted.
    struct {
        u64 ofs, len;
        int ret;
        const char *calls;
    } cases[] = {
        { 0x8000, 0x18000, 0, "8000+8000 10000+10000 " },
        // Across the chip sets: the second one's small blocks.
        { 0xf0000, 0x20000, 0, "f0000+10000 0+8000 8000+8000 " },
        { 0x4000, 0x8000, -EINVAL, "" },
        { 0x10000, 0x8000, -EINVAL, "" },
        { 0x1f0000, 0x20000, -EINVAL, "" },
        { 0x200000, 0, 0, "" },
    };
    for (const auto &c : cases) {
        // Cleared for each row, so an empty string after -EINVAL proves that the range was refused
        // before any block was touched.
        frob_calls[0] = '\0';
        XT_EXPECT_EQ(t, cfi_varsize_frob(mtd, frob_note, c.ofs, c.len, nullptr), c.ret);
        XT_EXPECT_STREQ(t, frob_calls, c.calls);
    }
    done(mtd);
}

XTEST_SUITE(cfi_probe, XTEST_CASE(cfi_probe_x16_on_16bit_bus), XTEST_CASE(cfi_probe_query_variants),
            XTEST_CASE(cfi_probe_no_regions), XTEST_CASE(cfi_probe_alias),
            XTEST_CASE(cfi_probe_two_chip_sets), XTEST_CASE(cfi_probe_chip_larger_than_window),
            XTEST_CASE(cfi_probe_command_sets), XTEST_CASE(cfi_probe_table_versions),
            XTEST_CASE(cfi_probe_881c_table), XTEST_CASE(cfi_probe_region_sum),
            XTEST_CASE(cfi_probe_hw_partitions), XTEST_CASE(cfi_probe_write_method),
            XTEST_CASE(cfi_probe_locked_at_powerup), XTEST_CASE(cfi_probe_operation_times),
            XTEST_CASE(cfi_fixup_matches_in_order), XTEST_CASE(cfi_fixup_atmel),
            XTEST_CASE(cfi_varsize_regions));
