// Code patching: branch encoding and its reach, decoding and moving
// branches, patching code that then runs, and the feature fix-ups, both as
// start-up left them and applied to sections built here.
#include <asm/code-patching.h>
#include <asm/cputable.h>
#include <asm/feature-fixups.h>
#include <asm/ppc-opcode.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <arch/powerpc/lib/code_patching_internal.h>
#include <arch/powerpc/lib/feature_fixups_internal.h>

extern "C" unsigned long xtest_ftr_sections(void);

static const unsigned int LI_R3_1 = 0x38600001, LI_R3_2 = 0x38600002, BLR = PPC_INST_BLR;
static const unsigned int ADDI_R3_1 = 0x38630001;

static void patching_branch_make(xtest *t) {
    static const struct {
        unsigned long addr, target;
        int flags;
        unsigned int insn;
    } cases[] = {
        { 0x1000, 0x1000, 0, 0x48000000 },
        { 0x1000, 0x1000 + 0x1fffffc, 0, 0x49fffffc },          // furthest forward
        { 0x1000, 0x1000 + 0x2000000, 0, 0 },                   // one word too far
        { 0x3000000, 0x1000000, 0, 0x4a000000 },                // furthest back
        { 0x3000000, 0x1000000 - 4, 0, 0 },
        { 0x1000, 0x1002, 0, 0 },                               // not a word offset
        { 0x1000, 0x0ff0, BRANCH_SET_LINK, 0x4bfffff1 },
        { 0x1000, 0x100, BRANCH_ABSOLUTE, 0x48000102 },
        { 0x1000, 0x100, BRANCH_ABSOLUTE | BRANCH_SET_LINK, 0x48000103 },
        { 0x1000, 0x2000000, BRANCH_ABSOLUTE, 0 },
        { 0x1000, 0xfe000000, BRANCH_ABSOLUTE, 0x4a000002 },    // absolute, sign-extended
        { 0xfffffff0, 0x10, 0, 0x48000020 },                    // wraps like the processor
        { 0xc0001000, 0x10, 0, 0 },
    };
    for (auto &c : cases) {
        unsigned int got = branch_insn_make(c.addr, c.target, c.flags);
        if (got != c.insn)
            xtest_fail(t, __FILE__, __LINE__, "b %lx -> %lx flags %d: %08x, want %08x", c.addr,
                       c.target, c.flags, got, c.insn);
    }
}

static void patching_cond_branch_make(xtest *t) {
    static const int BEQ = 0x01820000; // BO 12, BI 2
    static const struct {
        unsigned long addr, target;
        int flags;
        unsigned int insn;
    } cases[] = {
        { 0x10000, 0x10000 + 0x7ffc, BEQ, 0x41827ffc },
        { 0x10000, 0x10000 + 0x8000, BEQ, 0 },
        { 0x10000, 0x10000 - 0x8000, BEQ, 0x41828000 },
        { 0x10000, 0x10000 - 0x8004, BEQ, 0 },
        { 0x10000, 0x10006, BEQ, 0 },
        { 0x10000, 0x10008, BEQ | 0x1000 | BRANCH_SET_LINK, 0x41820009 }, // stray bits dropped
        { 0x10000, 0x7ffc, 0x02000000 | BRANCH_ABSOLUTE, 0x42007ffe },
        { 0x10000, 0x8000, BRANCH_ABSOLUTE, 0 },
    };
    for (auto &c : cases) {
        unsigned int got = cond_branch_insn_make(c.addr, c.target, c.flags);
        if (got != c.insn)
            xtest_fail(t, __FILE__, __LINE__, "bc %lx -> %lx flags %x: %08x, want %08x", c.addr,
                       c.target, c.flags, got, c.insn);
    }
}

// Decoding what was encoded, at the instruction's real address.
static void patching_branch_decode(xtest *t) {
    static unsigned int code[4];
    unsigned long a = (unsigned long)&code[1];
    static const struct {
        long offset;
        bool cond;
        int flags;
    } cases[] = {
        { 0x1fffffc, false, 0 }, { -0x2000000, false, BRANCH_SET_LINK }, { 8, false, 0 },
        { 0x7ffc, true, 0x01820000 }, { -0x8000, true, 0x02000000 }, { -4, true, 0 },
    };
    for (auto &c : cases) {
        unsigned long target = a + c.offset;
        code[1] = c.cond ? cond_branch_insn_make(a, target, c.flags)
                         : branch_insn_make(a, target, c.flags);
        XT_ASSERT(t, code[1] != 0);
        XT_EXPECT_EQ(t, branch_insn_target(&code[1]), target);
        XT_EXPECT(t, insn_is_rel_branch(code[1]));
        XT_EXPECT(t, insn_branches_to(&code[1], target));
        XT_EXPECT(t, !insn_branches_to(&code[1], target + 4));
    }
    code[1] = branch_insn_make(a, 0x1230, BRANCH_ABSOLUTE);
    XT_EXPECT_EQ(t, branch_insn_target(&code[1]), 0x1230ul);
    XT_EXPECT(t, !insn_is_rel_branch(code[1]));
    XT_EXPECT(t, insn_branches_to(&code[1], 0x1230));
    code[1] = cond_branch_insn_make(a, 0xfffffff0, BRANCH_ABSOLUTE);
    XT_EXPECT_EQ(t, branch_insn_target(&code[1]), 0xfffffff0ul);

    static const unsigned int not_branches[] = { PPC_INST_NOP, BLR, LI_R3_1, PPC_INST_SYNC };
    for (unsigned int insn : not_branches) {
        code[1] = insn;
        XT_EXPECT(t, !insn_is_rel_branch(insn));
        XT_EXPECT_EQ(t, branch_insn_target(&code[1]), 0ul);
        XT_EXPECT(t, !insn_branches_to(&code[1], 0));
    }
}

// Moving keeps target, BO/BI, AA and LK; a move out of reach gives 0.
static void patching_branch_move(xtest *t) {
    static struct {
        unsigned int from[2], to[2];
    } b;
    unsigned int *from = b.from, *to = b.to;
    unsigned long target = (unsigned long)&from[0] + 0x100;
    from[0] = branch_insn_make((unsigned long)&from[0], target, BRANCH_SET_LINK);
    to[0] = branch_insn_move(&to[0], &from[0]);
    XT_EXPECT(t, insn_branches_to(&to[0], target));
    XT_EXPECT_EQ(t, to[0] & 3, (unsigned)BRANCH_SET_LINK);

    from[0] = cond_branch_insn_make((unsigned long)&from[0], (unsigned long)&from[0] + 0x40,
                                    0x01820000);
    to[0] = branch_insn_move(&to[0], &from[0]);
    XT_EXPECT(t, insn_branches_to(&to[0], (unsigned long)&from[0] + 0x40));
    XT_EXPECT_EQ(t, to[0] & 0x03ff0003, 0x01820000u);

    // Reachable from one word, not from the next one back.
    static unsigned int pair[2];
    unsigned long edge = (unsigned long)&pair[1] + 0x7ffc;
    pair[1] = cond_branch_insn_make((unsigned long)&pair[1], edge, 0);
    XT_ASSERT(t, pair[1] != 0);
    XT_EXPECT_EQ(t, branch_insn_move(&pair[0], &pair[1]), 0u);

    from[0] = branch_insn_make(0, 0x400, BRANCH_ABSOLUTE);
    XT_EXPECT_EQ(t, branch_insn_move(&to[1], &from[0]), from[0]);
    from[0] = PPC_INST_NOP;
    XT_EXPECT_EQ(t, branch_insn_move(&to[1], &from[0]), 0u);
}

typedef unsigned long (*code_fn)(unsigned long);

static unsigned long patching_target_fn(unsigned long x) { return x + 42; }

// Code in a buffer, patched and run: the new word is what executes.
static void patching_code_word_and_branch(xtest *t) {
    static unsigned int code[3] __aligned(32);
    code_fn fn = (code_fn)(void *)code;
    code_word_patch(&code[0], LI_R3_1);
    code_word_patch(&code[1], BLR);
    XT_EXPECT_EQ(t, fn(0), 1ul);
    XT_EXPECT_EQ(t, code_word_patch(&code[0], LI_R3_2), 0);
    XT_EXPECT_EQ(t, code[0], LI_R3_2);
    XT_EXPECT_EQ(t, fn(0), 2ul);

    // A tail branch into a function of the image.
    XT_EXPECT_EQ(t, code_branch_patch(&code[0], (unsigned long)patching_target_fn, 0), 0);
    XT_EXPECT(t, insn_branches_to(&code[0], (unsigned long)patching_target_fn));
    XT_EXPECT_EQ(t, fn(1), 43ul);
    // Out of reach: refused, the code stays as it was.
    XT_EXPECT_EQ(t, code_branch_patch(&code[0], (unsigned long)code + 0x2000000, 0), -ERANGE);
    XT_EXPECT_EQ(t, fn(1), 43ul);

    // A plain store made visible with the range flush.
    code[0] = ADDI_R3_1;
    __flush_icache_range((unsigned long)&code[0], (unsigned long)&code[1]);
    XT_EXPECT_EQ(t, fn(5), 6ul);
    __flush_icache_range((unsigned long)code, (unsigned long)code); // empty range
}

// What start-up did to the image's own sections for this core.
static void patching_boot_fixups(xtest *t) {
    XT_EXPECT(t, !cpu_has_feature(CPU_FTR_COHERENT_ICACHE));
    XT_EXPECT_EQ(t, *(const unsigned int *)(void *)__flush_icache_range, (unsigned)PPC_INST_NOP);
    XT_EXPECT_EQ(t, xtest_ftr_sections(), 0x9ul);
}

// A section and its alternative in one record, the section first.
struct ftr_fixture {
    unsigned int section[4];
    unsigned int alt[4];
    fixup_entry entry;

    void set(const unsigned int (&sec)[4], const unsigned int *a, unsigned alt_len,
             unsigned long mask, unsigned long value) {
        memcpy(section, sec, sizeof(section));
        memcpy(alt, a, alt_len * 4);
        long base = (long)&entry;
        entry = { mask, value, (long)&section[0] - base, (long)&section[4] - base,
                  (long)&alt[0] - base, (long)&alt[alt_len] - base };
    }
    void apply(unsigned long features) { feature_sections_patch(features, &entry, &entry + 1); }
};

static const unsigned int SECTION[4] = { 0x38600011, 0x38600012, 0x38600013, 0x38600014 };

static void patching_feature_sections(xtest *t) {
    static ftr_fixture f;
    static const unsigned int ALT[3] = { 0x38600021, 0x38600022 };
    static const unsigned int NOPS[4] = { PPC_INST_NOP, PPC_INST_NOP, PPC_INST_NOP, PPC_INST_NOP };

    // Features match: the section stays.
    f.set(SECTION, ALT, 2, 0x30, 0x10);
    f.apply(0x11);
    XT_EXPECT(t, !memcmp(f.section, SECTION, sizeof(SECTION)));
    // They differ: the alternative, then no-operations.
    f.apply(0x30);
    const unsigned int want[4] = { 0x38600021, 0x38600022, PPC_INST_NOP, PPC_INST_NOP };
    XT_EXPECT(t, !memcmp(f.section, want, sizeof(want)));
    // An empty alternative clears the whole section.
    f.set(SECTION, ALT, 0, 0x1, 0x1);
    f.apply(0);
    XT_EXPECT(t, !memcmp(f.section, NOPS, sizeof(NOPS)));
    // An alternative as long as the section.
    const unsigned int full[4] = { 1, 2, 3, 4 };
    f.set(SECTION, full, 4, 0x1, 0x1);
    f.apply(0);
    XT_EXPECT(t, !memcmp(f.section, full, sizeof(full)));
    // No entries: nothing happens.
    f.set(SECTION, ALT, 2, 0x1, 0x1);
    feature_sections_patch(0, &f.entry, &f.entry);
    XT_EXPECT(t, !memcmp(f.section, SECTION, sizeof(SECTION)));
}

// Branches in an alternative: inside it they are copied as they are, out of
// it they are re-encoded to keep their target; absolute ones never change.
static void patching_feature_branches(xtest *t) {
    static ftr_fixture f;
    unsigned int alt[3];
    unsigned long outside = (unsigned long)&SECTION[0] + 0x40;
    alt[0] = branch_insn_make((unsigned long)&f.alt[0], (unsigned long)&f.alt[2], 0);
    alt[1] = branch_insn_make((unsigned long)&f.alt[1], outside, BRANCH_SET_LINK);
    alt[2] = branch_insn_make(0, 0x700, BRANCH_ABSOLUTE);
    XT_ASSERT(t, alt[0] && alt[1] && alt[2]);
    f.set(SECTION, alt, 3, 0x1, 0x1);
    f.apply(0);
    XT_EXPECT_EQ(t, f.section[0], alt[0]); // still two words ahead, now inside the section
    XT_EXPECT(t, insn_branches_to(&f.section[1], outside));
    XT_EXPECT_EQ(t, f.section[1] & 3, (unsigned)BRANCH_SET_LINK);
    XT_EXPECT_EQ(t, f.section[2], alt[2]);
    XT_EXPECT_EQ(t, f.section[3], (unsigned)PPC_INST_NOP);
}

static void patching_lwsync_sites(xtest *t) {
    static unsigned int code[3];
    static s32 sites[2];
    code[0] = code[2] = PPC_INST_SYNC;
    code[1] = LI_R3_1;
    sites[0] = (s32)((long)&code[0] - (long)&sites[0]);
    sites[1] = (s32)((long)&code[2] - (long)&sites[1]);
    lwsync_sites_patch(0x12100460, sites, sites + 2); // e500v2: no lightweight sync
    XT_EXPECT_EQ(t, code[0], (unsigned)PPC_INST_SYNC);
    XT_EXPECT_EQ(t, code[2], (unsigned)PPC_INST_SYNC);
    lwsync_sites_patch(CPU_FTR_LWSYNC, sites, sites + 2);
    XT_EXPECT_EQ(t, code[0], (unsigned)PPC_INST_LWSYNC);
    XT_EXPECT_EQ(t, code[1], LI_R3_1);
    XT_EXPECT_EQ(t, code[2], (unsigned)PPC_INST_LWSYNC);
}

XTEST_SUITE(code_patching, XTEST_CASE(patching_branch_make), XTEST_CASE(patching_cond_branch_make),
            XTEST_CASE(patching_branch_decode), XTEST_CASE(patching_branch_move),
            XTEST_CASE(patching_code_word_and_branch), XTEST_CASE(patching_boot_fixups),
            XTEST_CASE(patching_feature_sections), XTEST_CASE(patching_feature_branches),
            XTEST_CASE(patching_lwsync_sites));

// Sections that cannot be patched: reported with a warning and the message,
// left as they were or, when a branch cannot be moved, partly patched. The
// warning is a trap that the program-check handler reports and resumes.
static void feature_fixup_unpatchable(xtest *t) {
    static ftr_fixture f;
    static const unsigned int five[4] = { 1, 2, 3, 4 };
    f.set(SECTION, five, 4, 0x1, 0x1);
    f.entry.alt_end_off += 4; // one word longer than the section
    f.apply(0);
    XT_EXPECT(t, !memcmp(f.section, SECTION, sizeof(SECTION)));

    // A branch that reaches from the alternative but not from the section.
    unsigned int alt[2] = { 0x38600031, 0 };
    alt[1] = cond_branch_insn_make((unsigned long)&f.alt[1], (unsigned long)&f.alt[1] + 0x7ffc, 0);
    XT_ASSERT(t, alt[1] != 0);
    f.set(SECTION, alt, 2, 0x1, 0x1);
    f.apply(0);
    XT_EXPECT_EQ(t, f.section[0], 0x38600031u);
    XT_EXPECT(t, !memcmp(&f.section[1], &SECTION[1], 12));
}

XTEST_SUITE(feature_fixup_warn, XTEST_CASE(feature_fixup_unpatchable));
