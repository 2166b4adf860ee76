// "vfat": long names beside the 8.3 aliases: name comparison and caching,
// the translation of user names, the alias with its numeric or hashed
// tail, the slots of a name, and the directory operations.
#include <xumel/ctype.h>
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/namei.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "../fat/fat_internal.h"

#define FAT_LFN_LEN 255

// The name without its trailing dots: foo. and foo are one name.
static unsigned vfat_striptail_len(const unsigned char *name, unsigned len) {
    // The usual name ends in no dot: one test.
    if (__builtin_expect(!len || name[len - 1] != '.', 1))
        return len;
    while (len && name[len - 1] == '.')
        len--;
    return len;
}

static int vfat_name_hash(dentry *dir, hashed_name *q) {
    q->hash = full_name_hash(q->name, vfat_striptail_len(q->name, q->len));
    return 0;
}

// partial_name_hash of each byte's lower case, its step from the volume's
// table.
static int vfat_name_hash_nocase(dentry *dir, hashed_name *q) {
    const u16 *step = MSDOS_SB(dir->d_sb)->io_hash_step;
    unsigned len = vfat_striptail_len(q->name, q->len);
    u32 h = 0;
    for (unsigned i = 0; i < len; i++)
        h = (h + step[q->name[i]]) * 11;
    q->hash = h;
    return 0;
}

static int vfat_name_cmp(dentry *dir, hashed_name *a, hashed_name *b) {
    unsigned alen = vfat_striptail_len(a->name, a->len);
    unsigned blen = vfat_striptail_len(b->name, b->len);
    return alen != blen || memcmp(a->name, b->name, alen);
}

static int vfat_name_cmp_nocase(dentry *dir, hashed_name *a, hashed_name *b) {
    nls_codepage *t = MSDOS_SB(dir->d_sb)->nls_io;
    unsigned alen = vfat_striptail_len(a->name, a->len);
    unsigned blen = vfat_striptail_len(b->name, b->len);
    if (alen != blen)
        return 1;
    // Equal bytes fold equal: only a differing pair goes through the table.
    // Equal words are passed four bytes at a time.
    const unsigned char *x = a->name, *y = b->name, *const end = x + alen;
    for (; end - x >= 4; x += 4, y += 4) {
        u32 wx, wy;
        __builtin_memcpy(&wx, x, 4);
        __builtin_memcpy(&wy, y, 4);
        if (wx != wy)
            break;
    }
    for (; x != end; x++, y++)
        if (__builtin_expect(*x != *y, 0) && nls_tolower(t, *x) != nls_tolower(t, *y))
            return 1;
    return 0;
}

// A negative entry holds while its directory has not changed.
static int vfat_revalidate_shortname(dentry *d) {
    return d->d_time == (unsigned long)d->d_parent->d_inode->i_version;
}

static int vfat_dentry_check(dentry *d, lookup_state *ls) {
    return d->d_inode ? 1 : vfat_revalidate_shortname(d);
}

static int vfat_dentry_check_nocase(dentry *d, lookup_state *ls) {
    if (d->d_inode)
        return 1;
    if (!ls)
        return 0;
    // A name to create is created in the spelling the user gave.
    if (!(ls->flags & (WALK_CONTINUE | WALK_PARENT)) &&
        (ls->flags & (WALK_CREATE | WALK_RENAME_TARGET)))
        return 0;
    return vfat_revalidate_shortname(d);
}

static const dentry_ops vfat_dops_exact = {
    .revalidate = vfat_dentry_check,
    .hash = vfat_name_hash,
    .compare = vfat_name_cmp,
};

static const dentry_ops vfat_dops_fold = {
    .revalidate = vfat_dentry_check_nocase,
    .hash = vfat_name_hash_nocase,
    .compare = vfat_name_cmp_nocase,
};

// The refused characters below 0x80, a bit each: all below 0x20 and
// * ? < > | " : / and \.
static constexpr u32 vfat_bad_map[4] = {
    0xffffffff,
    1u << ('*' - 32) | 1u << ('?' - 32) | 1u << ('<' - 32) | 1u << ('>' - 32) |
        1u << ('"' - 32) | 1u << (':' - 32) | 1u << ('/' - 32),
    1u << ('\\' - 64),
    1u << ('|' - 96),
};
static constexpr bool vfat_bad_char(u16 w) {
    return w < 0x80 && (vfat_bad_map[w >> 5] >> (w & 31) & 1);
}
static constexpr bool vfat_replace_char(u16 w) {
    return w == '[' || w == ']' || w == ';' || w == ',' || w == '+' || w == '=';
}
static constexpr bool vfat_skip_char(u16 w) { return w == '.' || w == ' '; }

// The classes of the printable ASCII characters, for sets that keep them as
// themselves: in a name, one that is not refused; in an alias, one that is
// neither skipped nor replaced, and one that is skipped.
enum { VFAT_NAME_PLAIN = 1, VFAT_ALIAS_PLAIN = 2, VFAT_ALIAS_SKIP = 4 };
struct vfat_ascii_classes {
    u8 c[128];
    constexpr vfat_ascii_classes() : c{} {
        for (u16 w = 0x20; w < 0x7f; w++)
            c[w] = (vfat_bad_char(w) ? 0 : VFAT_NAME_PLAIN) |
                   (vfat_skip_char(w) || vfat_replace_char(w) ? 0 : VFAT_ALIAS_PLAIN) |
                   (vfat_skip_char(w) ? VFAT_ALIAS_SKIP : 0);
    }
};
static constexpr vfat_ascii_classes vfat_ascii;

// 1 for a byte that is a plain character of a name: the name's bytes are
// classed by one load each.
struct vfat_name_plain_bytes {
    u8 b[256];
    constexpr vfat_name_plain_bytes() : b{} {
        for (int c = 0; c < 0x80; c++)
            b[c] = (vfat_ascii.c[c] & VFAT_NAME_PLAIN) != 0;
    }
};
static constexpr vfat_name_plain_bytes vfat_name_plain;

static bool vfat_ascii_is(u16 w, u8 cls) { return w < 0x80 && (vfat_ascii.c[w] & cls); }

// The characters from checked on; the ones before it are plain.
static int vfat_is_used_badchars(const u16 *s, int checked, int len) {
    for (int i = checked; i < len; i++)
        if (vfat_bad_char(s[i]))
            return -EINVAL;
    if (len && s[len - 1] == ' ')
        return -EINVAL;
    return 0;
}

static int vfat_hex(u8 c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (u8)tolower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The user's name in 16-bit characters, padded for the slots: *longlen
// characters of name, *outlen with the padding. The first *plain are
// plain ASCII characters, no refused one among them.
static int vfat_xlate_to_uni(fat_volume *sbi, const u8 *name, int len, u16 *out, int *longlen,
                             int *outlen, int *plain) {
    int n = 0;
    *plain = 0;
    if (sbi->options.utf8) {
        n = utf8s_to_utf16s(name, len, out);
        if (n < 0)
            return n;
        if (n > FAT_LFN_LEN)
            return -ENAMETOOLONG;
    } else {
        nls_codepage *nls = sbi->nls_io;
        // Read once: the stores to out would have them read again.
        const bool xlate = sbi->options.unicode_xlate, ascii = sbi->io_ascii;
        if (ascii) {
            const int m = len < FAT_LFN_LEN ? len : FAT_LFN_LEN;
            const u8 *p = name, *const e = name + m;
            u16 *o = out;
            while (p < e && vfat_name_plain.b[*p])
                *o++ = *p++;
            n = (int)(p - name);
            *plain = n;
        }
        int i = n;
        while (i < len && n < FAT_LFN_LEN) {
            if (xlate && name[i] == ':') {
                if (i > len - 5)
                    return -EINVAL;
                u16 w = 0;
                for (int k = 1; k <= 4; k++) {
                    int v = vfat_hex(name[i + k]);
                    if (v < 0)
                        return -EINVAL;
                    w = (u16)(w << 4 | v);
                }
                out[n] = w;
                i += 5;
            } else if (ascii && name[i] >= 0x20 && name[i] < 0x7f) {
                // As the set converts it.
                out[n] = name[i++];
            } else {
                int used = nls->cp_to_unicode(name + i, len - i, &out[n]);
                if (used < 0)
                    return -EINVAL;
                i += used;
            }
            n++;
        }
        if (i < len)
            return -ENAMETOOLONG;
    }
    *longlen = n;
    const int slots_end = (n + 12) / 13 * 13;
    if (n < slots_end) {
        out[n++] = 0;
        while (n < slots_end)
            out[n++] = 0xffff;
    }
    *outlen = n;
    return 0;
}

struct shortname_info {
    bool lower, upper, valid;
};

// A byte's case flags and its upper case, for a byte of 0x20-0x7e, which
// keeps both flags.
static inline __attribute__((always_inline)) u8 vfat_shortname_case_plain(nls_codepage *nls, u8 b,
                                                                          shortname_info *info) {
    const u8 u = nls_toupper(nls, b);
    if (isalpha(u)) {
        if (u == b)
            info->lower = false;
        else
            info->upper = false;
    }
    return u;
}

// ascii: the set stores 0x20-0x7e as themselves, which are then not
// converted through it.
// A byte b of the disk set, taken for an alias: upper-cased, and the part's
// case noted.
static inline __attribute__((always_inline)) u8 vfat_shortname_case(nls_codepage *nls, u8 b,
                                                                    shortname_info *info) {
    if (b >= 0x7f)
        info->lower = info->upper = false;
    return vfat_shortname_case_plain(nls, b, info);
}

static inline __attribute__((always_inline)) int
vfat_shortname_char(nls_codepage *nls, bool ascii, u8 *buf, int room, u16 c, shortname_info *info) {
    if (vfat_skip_char(c)) {
        info->valid = false;
        return 0;
    }
    if (vfat_replace_char(c)) {
        info->valid = false;
        buf[0] = '_';
        return 1;
    }
    int len;
    if (ascii && c >= 0x20 && c < 0x7f && room > 0) {
        buf[0] = (u8)c;
        len = 1;
    } else {
        len = nls->cp_from_unicode(c, buf, room);
    }
    if (len <= 0) {
        info->valid = false;
        buf[0] = '_';
        return 1;
    }
    if (len == 1) {
        buf[0] = vfat_shortname_case(nls, buf[0], info);
    } else {
        info->lower = info->upper = false;
    }
    return len;
}

// The plain ASCII characters and the skipped ones that start [p, end), up
// to the one that fills room bytes of out, the plain ones upper-cased
// through the set into out, with their part's case and validity noted: the
// characters taken, and the bytes in *len. The tables and the flags are
// held in registers for the run.
static inline __attribute__((always_inline)) int vfat_alias_plain(const nls_codepage *nls, const u16 *p,
                                                                  const u16 *end, u8 *out, int room, int *len,
                                                                  shortname_info *info) {
    const unsigned char *up = nls->cp_upper;
    const int m = (int)(end - p);
    bool lower = info->lower, upper = info->upper, valid = info->valid;
    int i = 0, n = 0;
    while (i < m) {
        const u16 w = p[i];
        if (w >= 0x80)
            break;
        const u8 cls = vfat_ascii.c[w];
        if (cls & VFAT_ALIAS_SKIP) {
            valid = false;
            i++;
            continue;
        }
        if (!(cls & VFAT_ALIAS_PLAIN))
            break;
        const u8 u = up[w] ? up[w] : (u8)w;
        if (isalpha(u)) {
            lower &= u != w;
            upper &= u == w;
        }
        out[n++] = u;
        i++;
        if (n == room)
            break;
    }
    info->lower = lower;
    info->upper = upper;
    info->valid = valid;
    *len = n;
    return i;
}

// 0 when an entry has the short name.
static int vfat_alias_exists(inode *dir, const u8 *name) {
    fat_slot_ref sinfo;
    int err = fat_scan(dir, name, &sinfo);
    if (err)
        return -ENOENT;
    brelse(sinfo.bh);
    return 0;
}

// The short alias of a name: 1 when it alone represents the name, 0 when
// long-name slots are needed too, or an error. nr_slots: the slots of the
// name with long-name slots; *place, with a numeric tail: the block where
// their placing finds its place, from the pass that found the tails in use.
static int vfat_make_alias(inode *dir, const u16 *uname, int ulen, u8 *name_res, u8 *lcase, int nr_slots,
                           fat_place *place) {
    fat_volume *sbi = MSDOS_SB(dir->i_sb);
    nls_codepage *nls = sbi->nls_disk;
    // Both parts padded with spaces from the start, to go whole into the
    // alias.
    u8 base[9], ext[4], charbuf[6];
    __builtin_memset(base, ' ', 8);
    __builtin_memset(ext, ' ', 4);
    shortname_info base_info = {true, true, true}, ext_info = {true, true, true};
    bool is_shortname = true;
    const u16 *end = uname + ulen, *ext_start = nullptr;
    int sz = ulen;
    for (const u16 *p = end - 1; p >= uname; p--) {
        if (*p == '.') {
            ext_start = p;
            break;
        }
    }
    if (ext_start) {
        const u16 *p = uname;
        while (p < ext_start && vfat_skip_char(*p))
            p++;
        if (p != ext_start) {
            sz = (int)(ext_start - uname);
            ext_start++;
        } else {
            ext_start = nullptr;
        }
    }
    int numtail_baselen = 6, numtail2_baselen = 2, baselen = 0, i = 0;
    const bool ascii = sbi->disk_ascii;
    // The usual name's base, plain ASCII characters, taken in a loop of
    // their own.
    if (ascii) {
        i = vfat_alias_plain(nls, uname, uname + sz, base, 8, &baselen, &base_info);
        if (baselen >= 8 && i < sz)
            is_shortname = false;
    }
    for (; i < sz && baselen < 8; i++) {
        // A plain ASCII character is one byte: it moves no tail's length.
        if (ascii && vfat_ascii_is(uname[i], VFAT_ALIAS_PLAIN)) {
            base[baselen++] = vfat_shortname_case_plain(nls, (u8)uname[i], &base_info);
            if (baselen >= 8) {
                if (i + 1 < sz)
                    is_shortname = false;
                break;
            }
            continue;
        }
        int chl = vfat_shortname_char(nls, ascii, charbuf, sizeof(charbuf), uname[i], &base_info);
        if (!chl)
            continue;
        if (baselen < 2 && baselen + chl > 2)
            numtail2_baselen = baselen;
        if (baselen < 6 && baselen + chl > 6)
            numtail_baselen = baselen;
        int chi;
        for (chi = 0; chi < chl; chi++) {
            base[baselen++] = charbuf[chi];
            if (baselen >= 8)
                break;
        }
        if (baselen >= 8) {
            if (chi < chl - 1 || i + 1 < sz)
                is_shortname = false;
            break;
        }
    }
    if (!baselen)
        return -EINVAL;
    int extlen = 0;
    if (ext_start) {
        const u16 *p = ext_start;
        if (ascii) {
            p += vfat_alias_plain(nls, p, end, ext, 3, &extlen, &ext_info);
            if (extlen >= 3 && p != end)
                is_shortname = false;
        }
        for (; extlen < 3 && p < end; p++) {
            if (ascii && vfat_ascii_is(*p, VFAT_ALIAS_PLAIN)) {
                ext[extlen++] = vfat_shortname_case_plain(nls, (u8)*p, &ext_info);
                if (extlen >= 3) {
                    if (p + 1 != end)
                        is_shortname = false;
                    break;
                }
                continue;
            }
            int chl = vfat_shortname_char(nls, ascii, charbuf, sizeof(charbuf), *p, &ext_info);
            if (!chl)
                continue;
            if (extlen + chl > 3) {
                is_shortname = false;
                break;
            }
            for (int chi = 0; chi < chl; chi++)
                ext[extlen++] = charbuf[chi];
            if (extlen >= 3) {
                if (p + 1 != end)
                    is_shortname = false;
                break;
            }
        }
    }
    if (base[0] == DELETED_FLAG)
        base[0] = 0x05;
    __builtin_memcpy(name_res, base, 8);
    __builtin_memcpy(name_res + 8, ext, 3);
    *lcase = 0;
    const fat_volume_opts *opts = &sbi->options;
    if (is_shortname && base_info.valid && ext_info.valid) {
        if (!vfat_alias_exists(dir, name_res))
            return -EEXIST;
        if (opts->shortname & VFAT_SFN_CREATE_WIN95)
            return base_info.upper && ext_info.upper;
        BUG_ON(!(opts->shortname & VFAT_SFN_CREATE_WINNT));
        if ((base_info.upper || base_info.lower) && (ext_info.upper || ext_info.lower)) {
            if (!base_info.upper && base_info.lower)
                *lcase |= CASE_LOWER_BASE;
            if (!ext_info.upper && ext_info.lower)
                *lcase |= CASE_LOWER_EXT;
            return 1;
        }
        return 0;
    }
    if (!opts->numtail && vfat_alias_exists(dir, name_res))
        return 0;
    if (baselen > 6) {
        baselen = numtail_baselen;
        name_res[7] = ' ';
    }
    name_res[baselen] = '~';
    // ~1 to ~9 looked for in one pass, which also finds the slots' place.
    fat_place at;
    const u32 used = fat_scan_tails(dir, name_res, baselen + 1, nr_slots, &at);
    for (int i = 1; i < 10; i++) {
        if (!(used & 1u << i)) {
            name_res[baselen + 1] = (u8)('0' + i);
            *place = at;
            return 0;
        }
    }
    brelse(at.bh);
    // All of ~1 to ~9 are taken: a tail hashed from the tick count.
    unsigned long tick = jiffies;
    u16 n = (u16)tick;
    int d = (int)((tick >> 16) & 7);
    if (baselen > 2) {
        baselen = numtail2_baselen;
        name_res[7] = ' ';
    }
    name_res[baselen + 4] = '~';
    name_res[baselen + 5] = (u8)('1' + d);
    while (true) {
        static const char hex[] = "0123456789ABCDEF";
        for (int k = 0; k < 4; k++)
            name_res[baselen + k] = (u8)hex[(n >> (12 - 4 * k)) & 0xf];
        if (vfat_alias_exists(dir, name_res))
            return 0;
        n = (u16)(n - 11);
    }
}

static void vfat_put_chars(u8 *dst, const u16 *src, int n) {
    for (int i = 0; i < n; i++)
        put_unaligned_le16(src[i], dst + 2 * i);
}

// The slots of a name: long-name slots, last part first, then the short
// entry. *nr_slots counts them all.
static int vfat_build_slots(inode *dir, const u8 *name, int len, int is_dir, int cluster,
                            const timespec *ts, msdos_dir_slot *slots, int *nr_slots, fat_place *place) {
    fat_volume *sbi = MSDOS_SB(dir->i_sb);
    u16 *uname = (u16 *)kmalloc((FAT_LFN_LEN + 14) * sizeof(u16), GFP_NOFS);
    if (!uname)
        return -ENOMEM;
    u8 msdos_name[MSDOS_NAME], lcase;
    int ulen, usize, plain;
    *nr_slots = 0;
    int err = vfat_xlate_to_uni(sbi, name, len, uname, &ulen, &usize, &plain);
    if (!err)
        err = vfat_is_used_badchars(uname, plain, ulen);
    if (!err)
        err = vfat_make_alias(dir, uname, ulen, msdos_name, &lcase, usize / 13 + 1, place);
    if (err < 0)
        goto out;
    {
        msdos_dir_slot *ps = slots;
        if (err == 0) {
            u8 chksum = fat_checksum(msdos_name);
            *nr_slots = usize / 13;
            for (int i = *nr_slots; i > 0; i--, ps++) {
                __builtin_memset(ps, 0, sizeof(*ps));
                ps->id = (u8)i;
                ps->attr = ATTR_EXT;
                ps->alias_checksum = chksum;
                const u16 *part = uname + (i - 1) * 13;
                vfat_put_chars(ps->name0_4, part, 5);
                vfat_put_chars(ps->name5_10, part + 5, 6);
                vfat_put_chars(ps->name11_12, part + 11, 2);
            }
            slots[0].id |= 0x40;
        }
        err = 0;
        msdos_dir_entry *de = (msdos_dir_entry *)ps;
        (*nr_slots)++;
        __builtin_memset(de, 0, sizeof(*de));
        __builtin_memcpy(de->name, msdos_name, MSDOS_NAME);
        de->attr = is_dir ? ATTR_DIR : ATTR_ARCH;
        de->lcase = lcase;
        u16 time, date;
        fat_time_unix2fat(sbi, ts, &time, &date, &de->ctime_cs);
        de->time = de->ctime = cpu_to_le16(time);
        de->date = de->cdate = de->adate = cpu_to_le16(date);
        fat_set_start(de, cluster);
    }
out:
    kfree(uname);
    return err;
}

static int vfat_insert_name(inode *dir, const hashed_name *qname, int is_dir, int cluster,
                            const timespec *ts, fat_slot_ref *sinfo) {
    unsigned len = vfat_striptail_len(qname->name, qname->len);
    if (!len)
        return -ENOENT;
    msdos_dir_slot *slots =
        (msdos_dir_slot *)kmalloc(sizeof(msdos_dir_slot) * FAT_MAX_SLOTS, GFP_NOFS);
    if (!slots)
        return -ENOMEM;
    int nr_slots;
    fat_place place = {0, nullptr};
    int err = vfat_build_slots(dir, qname->name, (int)len, is_dir, cluster, ts, slots, &nr_slots, &place);
    if (!err)
        err = fat_add_entries_from(dir, slots, nr_slots, sinfo, &place);
    else
        brelse(place.bh);
    kfree(slots);
    if (err)
        return err;
    dir->i_ctime = dir->i_mtime = dir->i_atime = *ts;
    if (fat_dir_sync(dir))
        fat_sync_inode(dir);
    else
        mark_inode_dirty(dir);
    return 0;
}

static int vfat_locate(inode *dir, const hashed_name *qname, fat_slot_ref *sinfo) {
    unsigned len = vfat_striptail_len(qname->name, qname->len);
    if (!len)
        return -ENOENT;
    return fat_search_long(dir, (const char *)qname->name, (int)len, sinfo);
}

static void vfat_dentry_version(dentry *d) {
    d->d_time = (unsigned long)d->d_parent->d_inode->i_version;
}

static dentry *vfat_dir_lookup(inode *dir, dentry *d, lookup_state *ls) {
    super_block *sb = dir->i_sb;
    fat_slot_ref sinfo;
    inode *ino = nullptr;
    super_guard g(&sb->s_lock);
    int err = vfat_locate(dir, &d->d_name, &sinfo);
    if (err && err != -ENOENT)
        return (dentry *)ERR_PTR(err);
    if (!err) {
        ino = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
        brelse(sinfo.bh);
        if (IS_ERR(ino))
            return (dentry *)ino;
        // Looked up before under its other name: the entry in the tree serves.
        dentry *alias = d_find_alias(ino);
        if (alias && !(alias->d_flags & DCACHE_DISCONNECTED)) {
            g.unlock();
            if (!S_ISDIR(ino->i_mode))
                d_move(alias, d);
            iput(ino);
            return alias;
        }
        if (alias)
            dput(alias);
    }
    g.unlock();

    d->d_op = sb->s_root->d_op;
    vfat_dentry_version(d);
    dentry *res = d_splice_alias(ino, d);
    if (res && !IS_ERR(res)) {
        res->d_op = sb->s_root->d_op;
        vfat_dentry_version(res);
    }
    return res;
}

static int vfat_file_make(inode *dir, dentry *d, int mode, lookup_state *ls) {
    super_block *sb = dir->i_sb;
    fat_slot_ref sinfo;
    lock_super(sb);
    timespec ts = fat_now_sec(sb);
    int err = vfat_insert_name(dir, &d->d_name, 0, 0, &ts, &sinfo);
    if (!err) {
        dir->i_version++;
        inode *ino = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
        brelse(sinfo.bh);
        if (IS_ERR(ino)) {
            err = (int)PTR_ERR(ino);
        } else {
            ino->i_version++;
            ino->i_mtime = ino->i_atime = ino->i_ctime = ts;
            vfat_dentry_version(d);
            d_instantiate(d, ino);
        }
    }
    unlock_super(sb);
    return err;
}

static int vfat_dir_make(inode *dir, dentry *d, int mode) {
    super_block *sb = dir->i_sb;
    fat_slot_ref sinfo;
    lock_super(sb);
    timespec ts = fat_now_sec(sb);
    int err, cluster = fat_alloc_new_dir(dir, &ts);
    if (cluster < 0) {
        err = cluster;
        goto out;
    }
    err = vfat_insert_name(dir, &d->d_name, 1, cluster, &ts, &sinfo);
    if (err) {
        fat_free_clusters(dir, cluster);
        goto out;
    }
    dir->i_version++;
    dir->i_nlink++;
    {
        inode *ino = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
        brelse(sinfo.bh);
        if (IS_ERR(ino)) {
            err = (int)PTR_ERR(ino);
            goto out;
        }
        ino->i_version++;
        ino->i_nlink = 2;
        ino->i_mtime = ino->i_atime = ino->i_ctime = ts;
        vfat_dentry_version(d);
        d_instantiate(d, ino);
    }
out:
    unlock_super(sb);
    return err;
}

static int vfat_remove(inode *dir, dentry *d, bool is_dir) {
    super_block *sb = dir->i_sb;
    inode *ino = d->d_inode;
    fat_slot_ref sinfo;
    lock_super(sb);
    int err = is_dir ? fat_dir_empty(ino) : 0;
    if (!err)
        err = vfat_locate(dir, &d->d_name, &sinfo);
    if (!err)
        err = fat_remove_entries(dir, &sinfo);
    if (!err) {
        if (is_dir)
            dir->i_nlink--;
        ino->i_nlink = 0;
        ino->i_mtime = ino->i_atime = fat_now_sec(sb);
        fat_detach(ino);
    }
    unlock_super(sb);
    return err;
}

static int vfat_file_remove(inode *dir, dentry *d) { return vfat_remove(dir, d, false); }
static int vfat_dir_remove(inode *dir, dentry *d) { return vfat_remove(dir, d, true); }

static int vfat_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry) {
    super_block *sb = old_dir->i_sb;
    inode *old_inode = old_dentry->d_inode, *new_inode = new_dentry->d_inode;
    msdos_dir_entry *dotdot_de = nullptr;
    loff_t dotdot_i_pos;
    fat_slot_ref old_sinfo = {}, sinfo = {};
    fat_rename_req r = {old_dir, new_dir, old_inode, new_inode, &old_sinfo, &sinfo, nullptr,
                        nullptr, 0, -1, MSDOS_I(old_inode)->i_attrs, {}, "vfat_rename"};
    bool is_dir = S_ISDIR(old_inode->i_mode);
    lock_super(sb);
    int err = vfat_locate(old_dir, &old_dentry->d_name, &old_sinfo);
    if (err)
        goto out;
    if (is_dir && old_dir != new_dir &&
        fat_get_dotdot_entry(old_inode, &r.dotdot_bh, &dotdot_de, &dotdot_i_pos)) {
        err = -EIO;
        goto out;
    }
    r.dotdot_de = dotdot_de;
    r.ts = fat_now_sec(sb);
    if (new_inode) {
        if (is_dir && (err = fat_dir_empty(new_inode)))
            goto out;
        r.new_i_pos = MSDOS_I(new_inode)->i_pos;
        fat_detach(new_inode);
    } else {
        err = vfat_insert_name(new_dir, &new_dentry->d_name, is_dir, 0, &r.ts, &sinfo);
        if (err)
            goto out;
        r.new_i_pos = sinfo.i_pos;
    }
    err = fat_rename_move(&r);
out:
    brelse(sinfo.bh);
    brelse(r.dotdot_bh);
    brelse(old_sinfo.bh);
    unlock_super(sb);
    return err;
}

static const inode_operations vfat_dir_iops = {
    .create = vfat_file_make,
    .lookup = vfat_dir_lookup,
    .unlink = vfat_file_remove,
    .mkdir = vfat_dir_make,
    .rmdir = vfat_dir_remove,
    .rename = vfat_rename,
    .attr_set = fat_setattr,
    .attr_get = fat_getattr,
};

static int vfat_setup_super(super_block *sb, void *data, int silent) {
    int err = fat_fill_super(sb, data, silent, &vfat_dir_iops, 1);
    if (err)
        return err;
    sb->s_root->d_op = MSDOS_SB(sb)->options.name_check == 's' ? &vfat_dops_exact : &vfat_dops_fold;
    return 0;
}

static int vfat_mount(fs_type *type, int flags, const char *dev_name, void *data, vfsmount *mnt) {
    return get_sb_bdev(type, flags, dev_name, data, vfat_setup_super, mnt);
}

static fs_type fat_vfat_type = {
    .name = "vfat",
    .fs_flags = FS_REQUIRES_DEV,
    .get_sb = vfat_mount,
    .kill_super = kill_block_super,
};

static int __init vfat_register(void) { return register_filesystem(&fat_vfat_type); }
device_initcall_ranked(vfat_register, 156);
