// ext3 mount options: the parser's table (flags, numbers, remount rules,
// words it refuses) and the /proc/mounts text the printer makes of them.
#include <xumel/mount.h>
#include <xumel/seq_file.h>

#include "ext3_fixture.h"

// The flags word put back before each row of the parser's table is run, so a row's expected flags
// read as the difference its words make. A row that expects plain DEF_OPTS says that its words
// cancel out, set what is set already, or leave the flags alone.
#define DEF_OPTS (EXT3_MOUNT_RESERVATION | EXT3_MOUNT_ERRORS_RO | EXT3_MOUNT_ORDERED_DATA)

// One call of the parser and the state it must leave behind. A refused string has its expected
// state too: the parser stops at the first bad word but keeps what came before it, so
// "debug,foo,grpid" ends with the debug flag set and grpid never reached.
struct parse_case {
    const char *options;
    int remount;
    int ok;
    u32 opt;                    // the flags afterwards (from DEF_OPTS)
    // Zero means the parser did not touch it, as the test clears the field first. "commit=30"
    // gives 30000, at 1000 jiffies a second, and "commit=0" asks for the default of five seconds,
    // 5000, not for an interval of zero.
    unsigned long commit;       // the interval in jiffies afterwards
    u32 resuid, resgid;
    unsigned long inum, devnum, blocks;
    // Looked for as a part of the log, so a row may give only a piece of the line. Null makes no
    // check; it does not claim that the parser was silent.
    const char *says;           // a line the parser prints, or null
};

// "commit=4294968" is the first number of seconds refused for its size: times 1000 it is
// 4294968000, past the 32-bit limit of 4294967295, while 4294967 would still fit. The data=journal
// row clears the mode field before setting its bits, but the data=writeback row only adds bits,
// since writeback's value contains the ordered one's.
static const parse_case parse_cases[] = {
    {"", 0, 1, DEF_OPTS, 0, 0, 0, 0, 0, 0, nullptr},
    {",,", 0, 1, DEF_OPTS, 0, 0, 0, 0, 0, 0, nullptr},
    {"minixdf,grpid,debug,oldalloc,nouid32", 0, 1,
     DEF_OPTS | EXT3_MOUNT_MINIX_DF | EXT3_MOUNT_GRPID | EXT3_MOUNT_DEBUG | EXT3_MOUNT_OLDALLOC | EXT3_MOUNT_NO_UID32,
     0, 0, 0, 0, 0, 0, nullptr},
    {"minixdf,bsddf,bsdgroups,sysvgroups,oldalloc,orlov", 0, 1, DEF_OPTS, 0, 0, 0, 0, 0, 0, nullptr},
    {"grpid,nogrpid,user_xattr", 0, 1, DEF_OPTS | EXT3_MOUNT_XATTR_USER, 0, 0, 0, 0, 0, 0, nullptr},
    {"user_xattr,nouser_xattr,noreservation", 0, 1, DEF_OPTS & ~EXT3_MOUNT_RESERVATION, 0, 0, 0, 0, 0, 0, nullptr},
    {"errors=continue,errors=panic", 0, 1, (DEF_OPTS & ~EXT3_MOUNT_ERRORS_RO) | EXT3_MOUNT_ERRORS_PANIC, 0, 0, 0, 0,
     0, 0, nullptr},
    {"errors=panic,errors=continue", 0, 1, (DEF_OPTS & ~EXT3_MOUNT_ERRORS_RO) | EXT3_MOUNT_ERRORS_CONT, 0, 0, 0, 0,
     0, 0, nullptr},
    {"errors=continue,errors=remount-ro", 0, 1, DEF_OPTS, 0, 0, 0, 0, 0, 0, nullptr},
    {"resuid=1000,resgid=0x10", 0, 1, DEF_OPTS, 0, 1000, 16, 0, 0, 0, nullptr},
    {"commit=0", 0, 1, DEF_OPTS, 5000, 0, 0, 0, 0, 0, nullptr},
    {"commit=30", 0, 1, DEF_OPTS, 30000, 0, 0, 0, 0, 0, nullptr},
    {"commit=4294968", 0, 0, DEF_OPTS, 0, 0, 0, 0, 0, 0, "Unrecognized mount option \"commit=4294968\""},
    {"commit=-1", 0, 0, DEF_OPTS, 0, 0, 0, 0, 0, 0, "Unrecognized mount option \"commit=-1\" or missing value"},
    {"nocheck,check=none,noquota,sb=8193", 0, 1, DEF_OPTS, 0, 0, 0, 0, 0, 0, nullptr},
    {"noload,abort,nobh", 0, 1, DEF_OPTS | EXT3_MOUNT_NOLOAD | EXT3_MOUNT_ABORT | EXT3_MOUNT_NOBH, 0, 0, 0, 0, 0,
     0, nullptr},
    {"nobh,bh,reservation", 0, 1, DEF_OPTS, 0, 0, 0, 0, 0, 0, nullptr},
    {"data=journal", 0, 1, (DEF_OPTS & ~EXT3_MOUNT_DATA_FLAGS) | EXT3_MOUNT_JOURNAL_DATA, 0, 0, 0, 0, 0, 0, nullptr},
    {"data=writeback", 0, 1, DEF_OPTS | EXT3_MOUNT_WRITEBACK_DATA, 0, 0, 0, 0, 0, 0, nullptr},
    {"data=ordered", 1, 1, DEF_OPTS, 0, 0, 0, 0, 0, 0, nullptr},
    {"data=journal", 1, 0, DEF_OPTS, 0, 0, 0, 0, 0, 0,
     "Cannot change data mode on remount. The filesystem is mounted in data=ordered mode and you try to remount it "
     "in data=journal mode."},
    {"data_err=abort", 0, 1, DEF_OPTS | EXT3_MOUNT_DATA_ERR_ABORT, 0, 0, 0, 0, 0, 0, nullptr},
    {"data_err=abort,data_err=ignore", 0, 1, DEF_OPTS, 0, 0, 0, 0, 0, 0, nullptr},
    {"barrier=1", 0, 1, DEF_OPTS | EXT3_MOUNT_BARRIER, 0, 0, 0, 0, 0, 0, nullptr},
    {"barrier=1,barrier=0", 0, 1, DEF_OPTS, 0, 0, 0, 0, 0, 0, nullptr},
    {"barrier", 0, 0, DEF_OPTS, 0, 0, 0, 0, 0, 0, "Unrecognized mount option \"barrier\" or missing value"},
    {"journal=update", 0, 1, DEF_OPTS | EXT3_MOUNT_UPDATE_JOURNAL, 0, 0, 0, 0, 0, 0, nullptr},
    {"journal=12,journal_dev=2049", 0, 1, DEF_OPTS, 0, 0, 0, 12, 2049, 0, nullptr},
    {"journal=12", 1, 0, DEF_OPTS, 0, 0, 0, 0, 0, 0, "EXT3-fs: cannot specify journal on remount"},
    {"journal_dev=3", 1, 0, DEF_OPTS, 0, 0, 0, 0, 0, 0, "EXT3-fs: cannot specify journal on remount"},
    {"resize=9000", 0, 0, DEF_OPTS, 0, 0, 0, 0, 0, 0, "EXT3-fs: resize option only available for remount"},
    {"resize=9000", 1, 1, DEF_OPTS, 0, 0, 0, 0, 0, 9000, nullptr},
    {"acl", 0, 1, DEF_OPTS, 0, 0, 0, 0, 0, 0, "EXT3 (no)acl options not supported"},
    {"usrjquota=aquota.user,jqfmt=vfsv0", 0, 1, DEF_OPTS, 0, 0, 0, 0, 0, 0,
     "EXT3-fs: journaled quota options not supported."},
    {"grpquota", 0, 1, DEF_OPTS, 0, 0, 0, 0, 0, 0, "EXT3-fs: quota options not supported."},
    {"foo", 0, 0, DEF_OPTS, 0, 0, 0, 0, 0, 0, "EXT3-fs: Unrecognized mount option \"foo\" or missing value"},
    {"debug,foo,grpid", 0, 0, DEF_OPTS | EXT3_MOUNT_DEBUG, 0, 0, 0, 0, 0, 0, "Unrecognized mount option \"foo\""},
    {"resuid=x", 0, 0, DEF_OPTS, 0, 0, 0, 0, 0, 0, "Unrecognized mount option \"resuid=x\" or missing value"},
    {"errors=", 0, 0, DEF_OPTS, 0, 0, 0, 0, 0, 0, "Unrecognized mount option \"errors=\""},
};

// All rows share one loaded volume, so each field the parser may change and the row compares is
// reset at the top of the loop; otherwise a row would see the results of the one before.
static void options_parse_table(xtest *t) {
    ext3_vol v(ext3_vol::region("e1k"));
    XT_ASSERT(t, v.ok());
    XT_ASSERT(t, v.load() == 0);
    // The parser takes a writable string and the table holds literals, so each row is copied here.
    // strlcpy would cut a row of 128 characters or more without a word.
    static char text[128];
    for (const parse_case &c : parse_cases) {
        ext3_volume *sbi = v.sbi();
        sbi->s_mount_opt = DEF_OPTS;
        sbi->s_commit_interval = 0;
        sbi->s_resuid = sbi->s_resgid = 0;
        unsigned long inum = 0, devnum = 0, blocks = 0;
        strlcpy(text, c.options, sizeof(text));
        // Taken anew for each row: two rows expect a complaint about "foo", and the first one's
        // message must not satisfy the second.
        u32 mark = log_mark();
        int ok = ext3_options_parse(text, v.sb, &inum, &devnum, &blocks, c.remount);
        bool said = !c.says || log_contains(mark, c.says);
        // Tested together so that one failure shows the whole state the parser left. The report
        // prints c.options, not text, which the parser was free to change.
        if (ok != c.ok || sbi->s_mount_opt != c.opt || sbi->s_commit_interval != c.commit ||
            sbi->s_resuid != c.resuid || sbi->s_resgid != c.resgid || inum != c.inum || devnum != c.devnum ||
            blocks != c.blocks || !said)
            xtest_fail(t, __FILE__, __LINE__, "\"%s\"%s: %d, options %#x, commit %lu, ids %u/%u, journal %lu/%lu, "
                       "blocks %lu%s", c.options, c.remount ? " (remount)" : "", ok, sbi->s_mount_opt,
                       sbi->s_commit_interval, sbi->s_resuid, sbi->s_resgid, inum, devnum, blocks,
                       said ? "" : ", message missing");
    }
    // No option string at all.
    unsigned long inum = 0, devnum = 0, blocks = 0;
    XT_EXPECT_EQ(t, ext3_options_parse(nullptr, v.sb, &inum, &devnum, &blocks, 0), 1);
}

// The state the printer reads and the exact text it must make. The def_ fields and errors go into
// the superblock, the others into the mounted volume; much of the text depends on how the two
// differ.
struct print_case {
    u32 opt;
    // Block 1 is the usual place and is not printed, 8193 is. An interval of 0 is left out, and
    // 5000 jiffies print as commit=5 although that is the default length.
    unsigned long sb_block, commit;
    u32 resuid;
    // A resuid of 0 is printed when the superblock's default is 7, so the comparison is with the
    // default, not with zero. In errors, 2 stands for remount-ro: that behaviour is left out when
    // the superblock agrees and printed when it holds 1 or 3, whereas continue and panic are
    // printed even where it agrees.
    u16 def_resuid, errors;
    u32 def_opts;
    const char *text;
};

// The leading comma is part of the text, which is appended to options already written. The order
// is the printer's own, so a new option must be placed in these strings where the printer emits
// it.
static const print_case print_cases[] = {
    {EXT3_MOUNT_RESERVATION | EXT3_MOUNT_ERRORS_RO | EXT3_MOUNT_ORDERED_DATA, 1, 0, 0, 0, 2, 0, ",data=ordered"},
    {EXT3_MOUNT_ERRORS_RO, 1, 0, 0, 0, 1, 0, ",errors=remount-ro,noreservation,data=unknown"},
    {EXT3_MOUNT_RESERVATION | EXT3_MOUNT_ERRORS_RO | EXT3_MOUNT_WRITEBACK_DATA, 8193, 5000, 0, 0, 3, 0,
     ",sb=8193,errors=remount-ro,commit=5,data=writeback"},
    {EXT3_MOUNT_RESERVATION | EXT3_MOUNT_ERRORS_CONT | EXT3_MOUNT_JOURNAL_DATA, 1, 0, 0, 0, 1, 0,
     ",errors=continue,data=journal"},
    {EXT3_MOUNT_RESERVATION | EXT3_MOUNT_ERRORS_PANIC | EXT3_MOUNT_ORDERED_DATA, 1, 0, 0, 0, 3, 0,
     ",errors=panic,data=ordered"},
    {EXT3_MOUNT_RESERVATION | EXT3_MOUNT_MINIX_DF | EXT3_MOUNT_GRPID | EXT3_MOUNT_NO_UID32 | EXT3_MOUNT_DEBUG |
         EXT3_MOUNT_OLDALLOC | EXT3_MOUNT_XATTR_USER | EXT3_MOUNT_BARRIER | EXT3_MOUNT_NOBH |
         EXT3_MOUNT_WRITEBACK_DATA | EXT3_MOUNT_DATA_ERR_ABORT,
     1, 30000, 0, 0, 2, 0,
     ",minixdf,grpid,nouid32,debug,oldalloc,user_xattr,commit=30,barrier=1,nobh,data=writeback,data_err=abort"},
    // What the superblock's defaults would give, turned off, is said.
    {EXT3_MOUNT_RESERVATION | EXT3_MOUNT_ORDERED_DATA, 1, 0, 0, 0, 2, EXT3_DEFM_BSDGROUPS | EXT3_DEFM_XATTR_USER,
     ",nogrpid,nouser_xattr,data=ordered"},
    {EXT3_MOUNT_RESERVATION | EXT3_MOUNT_ORDERED_DATA, 1, 0, 0, 7, 2, 0, ",resuid=0,data=ordered"},
    {EXT3_MOUNT_RESERVATION | EXT3_MOUNT_ORDERED_DATA, 1, 0, 1000, 0, 2, 0, ",resuid=1000,data=ordered"},
};

static void options_print_table(xtest *t) {
    ext3_vol v(ext3_vol::region("e1k"));
    XT_ASSERT(t, v.ok());
    XT_ASSERT(t, v.load() == 0);
    vfsmount mnt = {};
    mnt.mnt_sb = v.sb;
    static char buf[512];
    ext3_super_block *es = v.es();
    // The rows write to the superblock itself through es, so it is copied whole here and put back
    // after the loop.
    ext3_super_block saved = *es;
    for (const print_case &c : print_cases) {
        ext3_volume *sbi = v.sbi();
        sbi->s_mount_opt = c.opt;
        sbi->s_sb_block = c.sb_block;
        sbi->s_commit_interval = c.commit;
        sbi->s_resuid = c.resuid;
        // Equal to the default set below, so no resgid appears in any expected text.
        sbi->s_resgid = 0;
        // The superblock is kept in its little-endian disk format; stored unconverted on a
        // big-endian machine, 7 would be read back as 1792.
        es->s_def_resuid = cpu_to_le16(c.def_resuid);
        es->s_def_resgid = 0;
        es->s_errors = cpu_to_le16(c.errors);
        es->s_default_mount_opts = cpu_to_le32(c.def_opts);
        seq_file m = {};
        m.buf = buf;
        // One byte is held back because the seq_file text is not terminated: a full buffer has a
        // count of 511, and the terminator then goes into the last byte.
        m.size = sizeof(buf) - 1;
        XT_EXPECT_EQ(t, ext3_options_print(&m, &mnt), 0);
        buf[m.count] = '\0';
        if (strcmp(buf, c.text))
            xtest_fail(t, __FILE__, __LINE__, "options %#x: \"%s\", expected \"%s\"", c.opt, buf, c.text);
    }
    *es = saved;
    // This field belongs to the volume in memory, which the superblock copy does not cover.
    v.sbi()->s_sb_block = 1;
}

XTEST_SUITE(ext3_options, XTEST_CASE(options_parse_table), XTEST_CASE(options_print_table));
