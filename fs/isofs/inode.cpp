// The ISO 9660 volume: mount options, the choice of session and volume
// descriptor, the root, statistics; inodes made from directory records,
// file sections and the mapping of file blocks; the file system's start-up.
#include <xumel/blkdev.h>
#include <xumel/buffer_head.h>
#include <xumel/cdio.h>
#include <xumel/cdrom.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kdev_t.h>
#include <xumel/mount.h>
#include <xumel/mpage.h>
#include <xumel/namei.h>
#include <xumel/nls.h>
#include <xumel/pagemap.h>
#include <xumel/parser.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "isofs_internal.h"

// Mounts an ISO 9660 or High Sierra volume read-only and supplies its inodes and block mappings.
// Mounting parses the options, scans the volume descriptors, fixes the block size and reads the
// root, after which the choice between the primary and the Joliet tree is settled. An inode is
// keyed by the position of its directory record and filled from that record according to the
// settings in iso_volume, which must therefore be set before the root is read. For a file in
// several sections each section's inode points to the next record, and the block mapping follows
// that chain.
static kmem_cache *isofs_inode_cachep;

// Mount options as parsed.
struct iso_mount_opts {
    unsigned rock : 1;
    unsigned joliet : 1;
    unsigned cruft : 1;
    unsigned hide : 1;
    unsigned showassoc : 1;
    unsigned nocompress : 1;
    unsigned overriderockperm : 1;
    // Tells uid=0 from no option at all, since uid holds 0 in both cases. A given owner overrides
    // the one rr_inode_attributes leaves in the inode.
    unsigned uid_given : 1;
    unsigned gid_given : 1;
    unsigned utf8 : 1;
    unsigned char map;
    // 0 until an option sets it; isofs_fill_super then takes 'r' for a Joliet tree and 's' for any
    // other.
    unsigned char check;
    unsigned session; // track + 1, 0 unset
    unsigned blocksize;
    int fmode;
    int dmode;
    // Counted in units of 1 << ISOFS_BLOCK_BITS bytes, not in the device's blocks.
    s32 sbsector; // -1 unset
    uid_t uid;
    gid_t gid;
    // Owned by this struct; isofs_fill_super frees it on success and on failure alike.
    char *iocharset;
};

enum {
    Opt_norock, Opt_nojoliet, Opt_showassoc, Opt_hide, Opt_cruft, Opt_utf8, Opt_iocharset,
    Opt_map_a, Opt_map_n, Opt_map_o, Opt_session, Opt_sb, Opt_check_r, Opt_check_s, Opt_uid,
    Opt_gid, Opt_mode, Opt_dmode, Opt_overriderockperm, Opt_block, Opt_ignore, Opt_nocompress,
    Opt_err,
};

// match_token takes the first pattern that fits, and the null pattern at the end catches whatever
// is left, so Opt_err must stay last.
static const struct match_token iso_tokens[] = {
    {Opt_norock, "norock"}, {Opt_nojoliet, "nojoliet"}, {Opt_showassoc, "unhide"},
    {Opt_showassoc, "showassoc"}, {Opt_hide, "hide"}, {Opt_cruft, "cruft"}, {Opt_utf8, "utf8"},
    {Opt_iocharset, "iocharset=%s"}, {Opt_map_a, "map=acorn"}, {Opt_map_a, "map=a"},
    {Opt_map_n, "map=normal"}, {Opt_map_n, "map=n"}, {Opt_map_o, "map=off"}, {Opt_map_o, "map=o"},
    {Opt_session, "session=%u"}, {Opt_sb, "sbsector=%u"}, {Opt_check_r, "check=relaxed"},
    {Opt_check_r, "check=r"}, {Opt_check_s, "check=strict"}, {Opt_check_s, "check=s"},
    {Opt_uid, "uid=%u"}, {Opt_gid, "gid=%u"}, {Opt_mode, "mode=%u"}, {Opt_dmode, "dmode=%u"},
    {Opt_overriderockperm, "overriderockperm"}, {Opt_block, "block=%u"},
    {Opt_ignore, "conv=binary"}, {Opt_ignore, "conv=b"}, {Opt_ignore, "conv=text"},
    {Opt_ignore, "conv=t"}, {Opt_ignore, "conv=mtext"}, {Opt_ignore, "conv=m"},
    {Opt_ignore, "conv=auto"}, {Opt_ignore, "conv=a"}, {Opt_nocompress, "nocompress"},
    {Opt_err, nullptr},
};

// Fills *o with defaults, then applies the options from left to right, so a later one overrides an
// earlier one. The memset comes before any return because the caller frees iocharset even when
// parsing fails.
static int iso_parse_options(char *options, iso_mount_opts *o) {
    memset(o, 0, sizeof(*o));
    o->rock = o->joliet = 1;
    o->map = 'n';
    o->blocksize = 1024;
    o->fmode = o->dmode = -1;
    o->sbsector = -1;
    char *p;
    // A null string leaves the defaults. strsep writes into the string, which is why
    // isofs_fill_super saves the options before it calls this.
    while (options && (p = strsep(&options, ",")) != nullptr) {
        if (!*p)
            continue;
        substring_t args[MAX_OPT_ARGS];
        int token = match_token(p, iso_tokens, args);
        int n = 0;
        // The options that carry a number are converted here in one place, so the second switch
        // can use n directly.
        switch (token) {
        case Opt_session: case Opt_sb: case Opt_uid: case Opt_gid:
        case Opt_mode: case Opt_dmode: case Opt_block:
            if (match_int(&args[0], &n))
                return -EINVAL;
            break;
        default:
            break;
        }
        switch (token) {
        case Opt_norock: o->rock = 0; break;
        case Opt_nojoliet: o->joliet = 0; break;
        case Opt_showassoc: o->showassoc = 1; break;
        case Opt_hide: o->hide = 1; break;
        case Opt_cruft: o->cruft = 1; break;
        case Opt_utf8: o->utf8 = 1; break;
        case Opt_iocharset:
            // iocharset may be given twice; the earlier copy is freed before the pointer is
            // replaced.
            kfree(o->iocharset);
            o->iocharset = match_strdup(&args[0]);
            if (!o->iocharset)
                return -ENOMEM;
            break;
        case Opt_map_a: o->map = 'a'; break;
        case Opt_map_n: o->map = 'n'; break;
        case Opt_map_o: o->map = 'o'; break;
        case Opt_session:
            if ((unsigned)n > 99)
                return -EINVAL;
            // Stored one higher so that 0 can mean unset: session=0 becomes 1, session=2 becomes
            // 3.
            o->session = (unsigned)n + 1;
            break;
        case Opt_sb: o->sbsector = n; break;
        case Opt_check_r: o->check = 'r'; break;
        case Opt_check_s: o->check = 's'; break;
        case Opt_uid: o->uid = (uid_t)n; o->uid_given = 1; break;
        case Opt_gid: o->gid = (gid_t)n; o->gid_given = 1; break;
        case Opt_mode: o->fmode = n; break;
        case Opt_dmode: o->dmode = n; break;
        case Opt_overriderockperm: o->overriderockperm = 1; break;
        case Opt_block:
            if (n != 512 && n != 1024 && n != 2048)
                return -EINVAL;
            o->blocksize = (unsigned)n;
            break;
        case Opt_ignore: break;
        case Opt_nocompress: o->nocompress = 1; break;
        default: return -EINVAL;
        }
    }
    return 0;
}

// Where the volume descriptors start: the option, the session's track, or
// the last session of a multisession disc.
static u32 iso_session_start(super_block *sb, const iso_mount_opts *o) {
    // An explicit sector wins over a session, and the drive is not asked at all.
    if (o->sbsector != -1)
        return (u32)o->sbsector;
    if (o->session && o->session <= 99) {
        cdrom_toc_track te = {};
        // The stored value is already the track number: session=0 was kept as 1 and asks for track
        // 1.
        te.track = (unsigned char)o->session;
        te.format = CDROM_LBA;
        int err = ioctl_by_bdev(sb->s_bdev, CDROM_TOC_TRACK, (unsigned long)&te);
        if (!err) {
            printk("<7>ISOFS: Session %d start %d type %d\n", o->session, te.addr.lba,
                   te.kind_ctrl & CDROM_DATA_TRACK);
            // Only a data track can hold descriptors. For another kind of track, or a failed
            // query, the last session of the disc is tried instead of failing the mount.
            if (te.kind_ctrl & CDROM_DATA_TRACK)
                return (u32)te.addr.lba;
        }
        printk("<3>ISOFS: Invalid session number or type of track\n");
    }
    cdrom_session_info ms = {};
    ms.addr_format = CDROM_LBA;
    int err = ioctl_by_bdev(sb->s_bdev, CDROMMULTISESSION, (unsigned long)&ms);
    if (o->session)
        printk("<3>ISOFS: Invalid session number\n");
    // A device that knows nothing of sessions fails the ioctl and gives 0, so the descriptor scan
    // then begins at sector 16.
    return !err && ms.xa_flag ? (u32)ms.addr.lba : 0;
}

static u32 iso_root_block(const u8 *root) { return iso_rec_data_block(root); }

// Undoes what isofs_fill_super left attached to the super block. The charset is loaded only for a
// Joliet volume mounted without utf8.
static void iso_put_super(super_block *sb) {
    iso_volume *v = ISOFS_SB(sb);
    unload_nls(v->v_charset);
    kfree(v);
    sb->s_fs_info = nullptr;
}

static int iso_statfs(dentry *d, kstatfs *buf) {
    super_block *sb = d->d_sb;
    iso_volume *v = ISOFS_SB(sb);
    buf->f_type = ISOFS_SUPER_MAGIC;
    buf->f_bsize = (u32)sb->s_blocksize;
    // Converts zones to file system blocks. isofs_fill_super sets the block size to the zone size,
    // so on a mounted volume the shift is 0.
    buf->f_blocks = (u64)v->v_zones << (v->v_zone_shift - sb->s_blocksize_bits);
    buf->f_bfree = buf->f_bavail = 0;
    // isofs_fill_super stores 0 here, so the volume reports no inode count.
    buf->f_files = v->v_inodes;
    buf->f_ffree = 0;
    buf->f_fsid[0] = new_encode_dev(sb->s_dev);
    buf->f_fsid[1] = 0;
    buf->f_namelen = 255;
    return 0;
}

// A request to remount for writing succeeds but stays read-only, because the flag is put back. New
// options in data are not looked at.
static int iso_remount(super_block *sb, int *flags, char *data) {
    *flags |= MS_RDONLY;
    return 0;
}

// The VFS inode is embedded in iso_inode, so the two live and die together. The other fields hold
// whatever the last user of the object left; iso_key_set and isofs_fill_inode must set them.
static inode *iso_new_inode(super_block *sb) {
    iso_inode *ii = (iso_inode *)kmem_cache_alloc(isofs_inode_cachep, GFP_KERNEL);
    return ii ? &ii->vfs_inode : nullptr;
}

static void iso_free_inode(inode *ino) { kmem_cache_free(isofs_inode_cachep, ISOFS_I(ino)); }

// The slab cache runs this when it creates an object, not at each allocation, so a freed inode has
// to go back in its initialised state.
static void iso_inode_ctor(void *obj) { inode_init_once(&((iso_inode *)obj)->vfs_inode); }

static const super_block_ops iso_sops = {
    .inode_alloc = iso_new_inode,
    .inode_free = iso_free_inode,
    .sb_teardown = iso_put_super,
    .statfs = iso_statfs,
    .fs_remount = iso_remount,
    .options_show = generic_show_options,
};

// Builds the super block in a fixed order: options, descriptors, block size, charset, settings,
// root. A failure jumps to the labels at the end, which undo the later steps first; error stays
// -EINVAL unless a step puts a more exact code there.
extern "C" int isofs_fill_super(super_block *sb, void *data, int silent) {
    save_mount_options(sb, (char *)data);
    iso_volume *v = (iso_volume *)kzalloc(sizeof(iso_volume), GFP_KERNEL);
    if (!v)
        return -ENOMEM;
    sb->s_fs_info = v;
    iso_mount_opts opt;
    buffer_head *bh = nullptr, *pri_bh = nullptr, *sec_bh = nullptr;
    // These point into the data of pri_bh and sec_bh, so both buffers stay held until the needed
    // fields have been copied out.
    const u8 *pri = nullptr, *sec = nullptr, *hs = nullptr;
    inode *root = nullptr;
    int joliet_level = 0;
    u32 joliet_root = 0, start, zone_size, i;
    int blocksize, error = -EINVAL;
    if (iso_parse_options((char *)data, &opt))
        goto out_free;
    // Gives the larger of the wanted size and the smallest the device can do, or 0 if neither
    // works.
    blocksize = sb_min_blocksize(sb, (int)opt.blocksize);
    if (!blocksize)
        goto out_free;
    v->v_high_sierra = 0;
    start = iso_session_start(sb, &opt);
    // The first 16 sectors are the system area, so a disc starting at 0 is searched from sector 16
    // to 99. The shift below turns sectors into device blocks: with 1024-byte blocks, sector 16 is
    // block 32.
    for (i = start + 16; i < start + 100; i++) {
        u64 block = (u64)i << (ISOFS_BLOCK_BITS - sb->s_blocksize_bits);
        bh = sb_bread(sb->s_bdev, block, (unsigned)blocksize);
        if (!bh) {
            printk("<4>%s: bread failed, dev=%s, iso_blknum=%d, block=%d\n", "isofs_fill_super",
                   sb->s_id, (int)i, (int)block);
            goto out_free;
        }
        const u8 *d = (const u8 *)bh->b_addr;
        if (!memcmp(d + ISO_VD_ID, "CD001", 5)) {
            if (d[0] == ISO_VD_END)
                break;
            // The first primary descriptor counts; a later one falls through to the brelse below.
            // Clearing bh hands the reference over to pri_bh.
            if (d[0] == ISO_VD_PRIMARY && !pri) {
                pri = d;
                pri_bh = bh;
                bh = nullptr;
                continue;
            }
            if (d[0] == ISO_VD_SUPPLEMENTARY && d[ISO_VD_ESCAPES] == 0x25 &&
                d[ISO_VD_ESCAPES + 1] == 0x2f) {
                u8 e = d[ISO_VD_ESCAPES + 2];
                // The third escape byte gives the Joliet level: 0x43, for example, means level 2.
                // With nojoliet the level stays 0, yet the scan still ends at this descriptor.
                if (opt.joliet) {
                    joliet_level = e == 0x40 ? 1 : e == 0x43 ? 2 : e == 0x45 ? 3 : 0;
                    printk("<7>ISO 9660 Extensions: Microsoft Joliet Level %d\n", joliet_level);
                }
                sec = d;
                sec_bh = bh;
                bh = nullptr;
                break;
            }
        } else if (!memcmp(d + HS_VD_ID, "CDROM", 5)) {
            // High Sierra is accepted only through its primary descriptor; another type here ends
            // the mount.
            if (d[HS_VD_TYPE] != ISO_VD_PRIMARY)
                goto out_free;
            v->v_high_sierra = 1;
            opt.rock = 0;
            hs = d;
            pri_bh = bh;
            bh = nullptr;
            break;
        }
        brelse(bh);
        bh = nullptr;
    }
    // A Joliet descriptor before any primary one serves alone.
    if (!pri && !hs && !joliet_level) {
        if (!silent)
            printk("<4>ISOFS: Unable to identify CD-ROM format.\n");
        goto out_free;
    }
    // With both trees present and Rock Ridge allowed, the primary tree is kept for now, because
    // only reading its root shows whether it has Rock Ridge. Otherwise the Joliet tree is taken at
    // once.
    if (joliet_level && (!pri || !opt.rock))
        pri = sec;
    {
        const u8 *d = hs ? hs : pri;
        u32 space = get_unaligned_le32(d + (hs ? HS_VD_SPACE_SIZE : ISO_VD_SPACE_SIZE));
        zone_size = get_unaligned_le16(d + (hs ? HS_VD_BLOCK_SIZE : ISO_VD_BLOCK_SIZE));
        v->v_zones = v->v_max_size = space;
        v->v_inodes = 0;
        // The zone size becomes the block size below, so it may not be under what the device was
        // opened with. A 512-byte zone fails with the default of 1024 but can pass with block=512
        // on a device with 512-byte sectors.
        if (zone_size < (u32)blocksize) {
            printk("<4>ISOFS: Logical zone size(%d) < hardware blocksize(%u)\n", (int)zone_size,
                   (unsigned)blocksize);
            goto out_free;
        }
        switch (zone_size) {
        case 512: v->v_zone_shift = 9; break;
        case 1024: v->v_zone_shift = 10; break;
        case 2048: v->v_zone_shift = 11; break;
        default:
            printk("<4>ISOFS: Bad logical zone size %ld\n", (long)zone_size);
            goto out_free;
        }
        sb->s_magic = ISOFS_SUPER_MAGIC;
        sb->s_maxbytes = 0xffffffff;
        sb->s_flags |= MS_RDONLY;
        // The root's position is copied while the descriptor is still held; d is not valid after
        // the releases below.
        v->v_root_zone = iso_root_block(d + (hs ? HS_VD_ROOT : ISO_VD_ROOT));
        if (joliet_level)
            joliet_root = iso_root_block(sec + ISO_VD_ROOT);
    }
    brelse(pri_bh);
    brelse(sec_bh);
    pri_bh = sec_bh = nullptr;
    // Comes after the descriptors are released, because changing the block size throws away the
    // device's cached buffers.
    if (!sb_set_blocksize(sb, (int)zone_size))
        goto out_free;
    if (joliet_level && !opt.utf8) {
        // A charset named by the user must load or the mount fails. The built-in choice may be
        // absent, and then the default table serves.
        v->v_charset = load_nls(opt.iocharset ? opt.iocharset : "iso8859-1");
        if (!v->v_charset) {
            if (opt.iocharset)
                goto out_free;
            v->v_charset = load_nls_default();
        }
    }
    sb->s_op = &iso_sops;
    sb->s_export_op = &iso_export_ops;
    v->v_name_map = (char)opt.map;
    // 2 means allowed but not yet seen. Once the root has been read, the value 1 decides for Rock
    // Ridge.
    v->v_rock = opt.rock ? 2 : 0;
    v->v_rock_skip = -1;
    v->v_cruft = opt.cruft;
    v->v_hide = opt.hide;
    v->v_showassoc = opt.showassoc;
    v->v_uid = opt.uid;
    v->v_gid = opt.gid;
    v->v_uid_given = opt.uid_given;
    v->v_gid_given = opt.gid_given;
    v->v_utf8 = opt.utf8;
    v->v_nocompress = opt.nocompress;
    v->v_override_perm = opt.overriderockperm;
    // -1 must survive as the mark for unset, so the mask is applied only to a given mode.
    v->v_fmode = opt.fmode == -1 ? -1 : opt.fmode & 0777;
    v->v_dmode = opt.dmode == -1 ? -1 : opt.dmode & 0777;

    // isofs_fill_inode reads the settings above and the inode comes from iso_sops, so this call
    // cannot move up.
    root = isofs_read_inode(sb, v->v_root_zone, 0);
    if (IS_ERR(root))
        goto out_no_root;
    // Rock Ridge wins over Joliet when the primary root turns out to have it. Failing that, a
    // Joliet volume gives up Rock Ridge for the whole mount.
    if (v->v_rock == 1) {
        joliet_level = 0;
    } else if (joliet_level) {
        v->v_rock = 0;
        // Equal when the Joliet descriptor was chosen before the first read; then the root in hand
        // is already the right one.
        if (v->v_root_zone != joliet_root) {
            iput(root);
            v->v_root_zone = joliet_root;
            printk("<7>ISOFS: changing to secondary root\n");
            root = isofs_read_inode(sb, v->v_root_zone, 0);
            if (IS_ERR(root))
                goto out_no_root;
        }
    }
    // Has to wait until here, since the default depends on the tree that was finally chosen.
    if (!opt.check)
        opt.check = joliet_level ? 'r' : 's';
    v->v_joliet = (u8)joliet_level;
    if (!S_ISDIR(root->i_mode)) {
        printk("<4>isofs_fill_super: root inode is not a directory. Corrupted media?\n");
        iput(root);
        goto out_nls;
    }
    sb->s_root = d_alloc_root(root);
    if (!sb->s_root) {
        // d_alloc_root takes over the inode's reference only on success, so on failure it is
        // dropped here.
        iput(root);
        error = -ENOMEM;
        goto out_nls;
    }
    // Exact names without the trailing-dot rule hash and compare as the
    // walk's own do: such a volume's dentries take no operations.
    sb->s_root->d_op = joliet_level || opt.check == 'r'
                           ? &iso_dentry_ops[2 * (joliet_level != 0) + (opt.check == 'r')]
                           : nullptr;
    kfree(opt.iocharset);
    return 0;

// Each label falls into the next: a failed root still has the charset to unload, and then the
// buffers, the charset name and the volume to free.
out_no_root:
    error = (int)PTR_ERR(root);
    if (error != -ENOMEM)
        printk("<4>%s: get root inode failed\n", "isofs_fill_super");
out_nls:
    unload_nls(v->v_charset);
out_free:
    brelse(bh);
    brelse(pri_bh);
    brelse(sec_bh);
    kfree(opt.iocharset);
    kfree(v);
    sb->s_fs_info = nullptr;
    return error;
}
EXPORT_KSYM(isofs_fill_super);

// Inodes.

struct iso_key {
    // What identifies an inode on this volume: the block of its directory record and the byte
    // offset within that block.
    u32 block, offset;
};

static int iso_key_match(inode *ino, void *data) {
    iso_key *k = (iso_key *)data;
    return ISOFS_I(ino)->ii_rec_block == k->block && ISOFS_I(ino)->ii_rec_offset == k->offset;
}

// iget5_locked calls this before the new inode can be found by others, so a second lookup of the
// same record meets it and waits. isofs_fill_inode later reads the position from here.
static int iso_key_set(inode *ino, void *data) {
    iso_key *k = (iso_key *)data;
    ISOFS_I(ino)->ii_rec_block = k->block;
    ISOFS_I(ino)->ii_rec_offset = k->offset;
    return 0;
}

// Converts a record's date to seconds since 1970; the year byte counts from 1900. Take 100, 3, 1,
// 0, 0, 0 with zone 4: 30 * 365 + 7 + 59 + 1 + 0 gives 11017 days or 951868800 seconds, less 3600
// for the zone. Years before 1970 give 0.
extern "C" long iso_record_time(const u8 *date, int high_sierra) {
    static const u16 month_days[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    int y = date[0], m = date[1], d = date[2];
    // A High Sierra date has no zone byte, so date[6] would already belong to the next field.
    int tz = high_sierra ? 0 : (s8)date[6];
    if (y < 70)
        return 0;
    long days = (y - 70) * 365L;
    // Counts the leap days of the years before this one: for 2000, 31 / 4 gives 7, for 1972 to
    // 1996.
    if (y > 72)
        days += (y - 69) / 4;
    if (m >= 1 && m <= 12)
        days += month_days[m - 1];
    if (!(y & 3) && m > 2)
        days++;
    days += d - 1;
    long t = ((days * 24 + date[3]) * 60 + date[4]) * 60 + date[5];
    // The zone counts quarter hours east of Greenwich, 900 seconds each. A value outside 13 hours
    // either way is ignored, and the time is taken as it stands.
    if (tz >= -52 && tz <= 52)
        t -= tz * 900L;
    return t;
}
EXPORT_KSYM(iso_record_time);

// Sums the data lengths of a file's sections, and notes where the second
// lies.
static int isofs_read_level3_size(inode *ino) {
    super_block *sb = ino->i_sb;
    iso_inode *ii = ISOFS_I(ino);
    u32 bs = (u32)sb->s_blocksize;
    u32 block = ii->ii_rec_block, offset = ii->ii_rec_offset;
    buffer_head *bh = nullptr;
    u8 *tmp = nullptr;
    int records = 0, empty = 0, err = 0;
    ino->i_size = 0;
    // Cleared first, so a walk that meets no second record leaves a file without a next section.
    ii->ii_next_rec_block = ii->ii_next_rec_offset = 0;
    for (;;) {
        if (!bh) {
            bh = sb_bread(sb->s_bdev, block, bs);
            if (!bh) {
                printk("<6>ISOFS: unable to read i-node block %lu\n", (unsigned long)block);
                err = -EIO;
                break;
            }
        }
        const u8 *rec = (const u8 *)bh->b_addr + offset;
        u32 len = rec[ISO_DR_LENGTH];
        // Length 0 means the rest of this block holds no records, so the walk goes on at the start
        // of the next block.
        if (!len) {
            brelse(bh);
            bh = nullptr;
            block++;
            offset = 0;
            // Empty sectors between sections end the walk after a while.
            if (++empty > 100) {
                err = -EIO;
                break;
            }
            continue;
        }
        // Remembered before offset moves on, because the position noted for the second section
        // must be where its record starts.
        u32 rec_block = block, rec_offset = offset;
        // The record runs into the next block and is joined in tmp. With 2048-byte blocks, offset
        // 2030 and length 40, 18 bytes come from this block and 22 from the next, and the walk
        // resumes at offset 22.
        if (offset + len > bs) {
            // The length is a single byte, so 256 bytes hold any record, and one buffer serves the
            // whole walk.
            if (!tmp && !(tmp = (u8 *)kmalloc(256, GFP_KERNEL))) {
                err = -ENOMEM;
                break;
            }
            u32 first = bs - offset;
            memcpy(tmp, rec, first);
            brelse(bh);
            block++;
            bh = sb_bread(sb->s_bdev, block, bs);
            if (!bh) {
                printk("<6>ISOFS: unable to read i-node block %lu\n", (unsigned long)block);
                err = -EIO;
                break;
            }
            offset = len - first;
            memcpy(tmp + first, bh->b_addr, offset);
            rec = tmp;
        } else {
            offset += len;
        }
        if (len < ISO_DR_NAME) {
            err = -EIO;
            break;
        }
        ino->i_size += get_unaligned_le32(rec + ISO_DR_SIZE);
        if (++records == 2) {
            ii->ii_next_rec_block = rec_block;
            ii->ii_next_rec_offset = rec_offset;
        }
        // Stops a chain whose flag never clears. err is still 0, so the file keeps the size summed
        // so far.
        if (records > 100) {
            printk("<6>%s: More than 100 file sections ?!?, aborting...\n"
                   "isofs_read_level3_size: inode=%lu\n",
                   "isofs_read_level3_size", ino->i_ino);
            break;
        }
        // The last section is the one without this flag.
        if (!(iso_rec_flags(ISOFS_SB(sb), rec) & ISO_FL_MULTI))
            break;
        // A record that ended exactly at the block's end leaves offset at bs, where no length byte
        // can be read.
        if (offset >= bs) {
            brelse(bh);
            bh = nullptr;
            block++;
            offset = 0;
        }
    }
    brelse(bh);
    kfree(tmp);
    return err;
}

// Fills a new inode from its record: held, whole in its block, where the
// caller gives it, or read.
static int isofs_fill_inode(inode *ino, const u8 *held) {
    super_block *sb = ino->i_sb;
    iso_volume *v = ISOFS_SB(sb);
    iso_inode *ii = ISOFS_I(ino);
    u32 bs = (u32)sb->s_blocksize;
    u32 block = ii->ii_rec_block, offset = ii->ii_rec_offset;
    u8 *tmp = nullptr;
    int err = -EIO;
    buffer_head *bh = nullptr;
    const u8 *rec = held;
    if (!rec) {
        bh = sb_bread(sb->s_bdev, block, bs);
        if (!bh) {
            printk("<4>ISOFS: unable to read i-node block\n");
            return -EIO;
        }
        rec = (const u8 *)bh->b_addr + offset;
    }
    u32 len = rec[ISO_DR_LENGTH];
    // Records are read at the position of their key, so one may cross into the next block. It is
    // then copied into tmp, and the later code sees one whole record either way.
    if (!held && offset + len > bs) {
        tmp = (u8 *)kmalloc(len, GFP_KERNEL);
        if (!tmp) {
            printk("<6>%s: out of memory\n", "isofs_read_inode");
            brelse(bh);
            return -ENOMEM;
        }
        u32 first = bs - offset;
        memcpy(tmp, rec, first);
        brelse(bh);
        bh = sb_bread(sb->s_bdev, block + 1, bs);
        if (!bh) {
            printk("<4>ISOFS: unable to read i-node block\n");
            kfree(tmp);
            return -EIO;
        }
        memcpy(tmp + first, bh->b_addr, len - first);
        rec = tmp;
    }
    // A record too short for its own name is refused before any field past
    // its end is read.
    if (len < ISO_DR_NAME || len < ISO_DR_NAME + rec[ISO_DR_NAME_LEN])
        goto out;
    ino->i_ino = isofs_ino(sb, block, offset);
    // Inode objects are reused, so fields left from an earlier file are reset before
    // rr_inode_attributes gets its turn.
    ii->ii_format = ISO_FMT_PLAIN;
    ii->ii_zf_header = ii->ii_zf_shift = 0;
    if (iso_rec_flags(v, rec) & ISO_FL_DIR) {
        ino->i_mode = S_IFDIR | (v->v_dmode != -1 ? (umode_t)v->v_dmode : 0555);
    } else {
        ino->i_mode = S_IFREG | (v->v_fmode != -1 ? (umode_t)v->v_fmode : 0555);
    }
    ino->i_nlink = 1;
    ino->i_uid = v->v_uid;
    ino->i_gid = v->v_gid;
    ino->i_rdev = 0;
    // This section's length alone, while i_size covers the whole file. The block mapping needs
    // both to know when to go to the next section.
    ii->ii_section_bytes = get_unaligned_le32(rec + ISO_DR_SIZE);
    if (iso_rec_flags(v, rec) & ISO_FL_MULTI) {
        err = isofs_read_level3_size(ino);
        if (err)
            goto out;
    } else {
        ii->ii_next_rec_block = ii->ii_next_rec_offset = 0;
        ino->i_size = ii->ii_section_bytes;
    }
    // Keeps the low 24 bits of the size and drops the top byte: 0x05001000 becomes 0x1000.
    if (v->v_cruft)
        ino->i_size &= 0x00ffffff;
    if (rec[ISO_DR_GAP]) {
        printk("<7>ISOFS: Interleaved files not (yet) supported.\n");
        // The data of an interleaved file does not lie in one run, so the file is shown as empty
        // rather than with wrong contents.
        ino->i_size = 0;
    }
    if (rec[ISO_DR_UNIT_SIZE])
        printk("<7>ISOFS: File unit size != 0 for ISO file (%ld).\n", (long)ino->i_ino);
    ino->i_atime.tv_sec = ino->i_mtime.tv_sec = ino->i_ctime.tv_sec =
        iso_record_time(rec + ISO_DR_DATE, v->v_high_sierra);
    ino->i_atime.tv_nsec = ino->i_mtime.tv_nsec = ino->i_ctime.tv_nsec = 0;
    ii->ii_extent = iso_rec_data_block(rec);
    ino->i_blocks = ((u64)ino->i_size + 511) >> 9;
    if (!v->v_high_sierra) {
        err = rr_inode_attributes(rec, ino);
        if (err)
            goto out;
        // Comes after rr_inode_attributes so that an owner named at mount has the last word.
        if (v->v_uid_given)
            ino->i_uid = v->v_uid;
        if (v->v_gid_given)
            ino->i_gid = v->v_gid;
    }
    // Applies the mount's modes again over whatever the attributes set, but only to directories
    // and regular files.
    if (v->v_override_perm) {
        if (S_ISDIR(ino->i_mode) && v->v_dmode != -1)
            ino->i_mode = S_IFDIR | (umode_t)v->v_dmode;
        else if (S_ISREG(ino->i_mode) && v->v_fmode != -1)
            ino->i_mode = S_IFREG | (umode_t)v->v_fmode;
    }
    // Chosen last, because the type and format may have been changed by rr_inode_attributes since
    // the record's flags were read.
    if (S_ISREG(ino->i_mode)) {
        ino->i_fop = &generic_ro_fops;
        ino->i_data.a_ops = ii->ii_format == ISO_FMT_ZF ? &zf_aops : &iso_aops;
    } else if (S_ISDIR(ino->i_mode)) {
        ino->i_op = &iso_dir_iops;
        ino->i_fop = &iso_dir_fops;
    } else if (S_ISLNK(ino->i_mode)) {
        ino->i_op = &page_symlink_inode_operations;
        ino->i_data.a_ops = &rr_symlink_aops;
    } else {
        init_special_inode(ino, ino->i_mode, ino->i_rdev);
    }
    err = 0;
out:
    brelse(bh);
    kfree(tmp);
    return err;
}

inode *isofs_read_inode_held(super_block *sb, u32 block, u32 offset, const u8 *held) {
    // The hash below needs the offset to fit in the bits under the block number, and a larger one
    // would read past the block.
    if (offset >= sb->s_blocksize)
        return (inode *)ERR_PTR(-EINVAL);
    iso_key key = {block, offset};
    // With 2048-byte blocks, block 20 and offset 34 give 40960 | 34 = 40994. The hash only picks
    // the chain; iso_key_match compares both values in full.
    unsigned long hash = ((unsigned long)block << sb->s_blocksize_bits) | offset;
    inode *ino = iget5_locked(sb, hash, iso_key_match, iso_key_set, &key);
    if (!ino)
        return (inode *)ERR_PTR(-ENOMEM);
    // Already cached: the reference is the caller's, and held is not looked at.
    if (!(ino->i_state & I_NEW))
        return ino;
    int err = isofs_fill_inode(ino, held);
    if (err) {
        // Wakes those waiting for the inode and drops it, so that a half-filled one is not left
        // locked in the cache.
        iget_failed(ino);
        return (inode *)ERR_PTR(err);
    }
    unlock_new_inode(ino);
    return ino;
}

extern "C" inode *isofs_read_inode(super_block *sb, u32 block, u32 offset) {
    return isofs_read_inode_held(sb, block, offset, nullptr);
}
EXPORT_KSYM(isofs_read_inode);

// Block mapping across the file's sections.
extern "C" int isofs_get_blocks(inode *ino, u64 iblock, buffer_head **bh, unsigned long nblocks) {
    super_block *sb = ino->i_sb;
    iso_inode *ii = ISOFS_I(ino);
    unsigned bits = ino->i_sb->s_blocksize_bits;
    int err = -EIO, mapped = 0;
    if (iblock > 0x7fffffff) {
        printk("<7>%s: block number too large\n", "isofs_get_blocks");
        return -EIO;
    }
    if (!nblocks)
        return 0;
    u32 b = (u32)iblock;
    u32 firstext = ii->ii_extent;
    u32 sect_size = ii->ii_section_bytes >> bits;
    u32 nextblk = ii->ii_next_rec_block, nextoff = ii->ii_next_rec_offset;
    u32 offset = 0;
    int section = 0;
    while (nblocks) {
        // Rounded up by a page because a page's blocks beyond the end of the file are still asked
        // for. For 5000 bytes in 2048-byte blocks the limit is 9095 >> 11 = 4.
        if ((u64)b > (((u64)ino->i_size + 4095) >> bits)) {
            printk("<7>%s: block >= EOF (%ld, %ld)\n", "isofs_get_blocks", (long)iblock,
                   (long)ino->i_size);
            break;
        }
        // Moves on to the section that holds b; offset is the file block where the current section
        // begins. nextblk is 0 in the last section, which ends the walk.
        while (nextblk && b >= offset + sect_size) {
            offset += sect_size;
            inode *next = isofs_read_inode(sb, nextblk, nextoff);
            if (IS_ERR(next)) {
                err = (int)PTR_ERR(next);
                goto out;
            }
            firstext = ISOFS_I(next)->ii_extent;
            sect_size = ISOFS_I(next)->ii_section_bytes >> bits;
            nextblk = ISOFS_I(next)->ii_next_rec_block;
            nextoff = ISOFS_I(next)->ii_next_rec_offset;
            // The four values are copied out first, as the inode may go away once its reference is
            // dropped.
            iput(next);
            if (++section > 100) {
                printk("<7>%s: More than 100 file sections ?!? aborting...\n", "isofs_get_blocks");
                printk("<7>%s: block=%ld firstext=%u sect_size=%u nextblk=%lu nextoff=%lu\n",
                       "isofs_get_blocks", (long)iblock, firstext, sect_size,
                       (unsigned long)nextblk, (unsigned long)nextoff);
                err = -EIO;
                goto out;
            }
        }
        // With 10 blocks at 100 followed by a section at 500, block 12 has offset 10 and lies at
        // 500 + 12 - 10 = 502.
        u64 dev_block = (u64)firstext + b - offset;
        if (*bh) {
            map_bh(*bh, sb->s_bdev, dev_block);
        } else {
            *bh = __getblk(sb->s_bdev, dev_block, (unsigned)sb->s_blocksize);
            if (!*bh) {
                err = -EIO;
                goto out;
            }
        }
        bh++;
        b++;
        mapped++;
        nblocks--;
    }
out:
    // Blocks already mapped count even if a later one failed; the error shows only when there are
    // none.
    return mapped ? mapped : err;
}
EXPORT_KSYM(isofs_get_blocks);

extern "C" int isofs_get_block(inode *ino, u64 iblock, buffer_head *bh, int create) {
    if (create) {
        printk("<7>%s: Kernel tries to allocate a block\n", "isofs_get_block");
        return -EROFS;
    }
    // A block of the first section, before the end of the file's last
    // page, lies at its place from the extent.
    iso_inode *ii = ISOFS_I(ino);
    super_block *sb = ino->i_sb;
    unsigned bits = sb->s_blocksize_bits;
    if (likely(iblock <= 0x7fffffff && iblock <= (((u64)ino->i_size + 4095) >> bits) &&
               (!ii->ii_next_rec_block || iblock < (ii->ii_section_bytes >> bits)))) {
        map_bh(bh, sb->s_bdev, (u64)ii->ii_extent + iblock);
        bh->b_size = (u32)sb->s_blocksize;
        return 0;
    }
    // The general path: walks the sections, or turns down a block past the end with -EIO. One
    // block is asked for, so a positive result is 1.
    int ret = isofs_get_blocks(ino, iblock, &bh, 1);
    if (ret > 0)
        bh->b_size = (u32)ino->i_sb->s_blocksize;
    return ret < 0 ? ret : 0;
}
EXPORT_KSYM(isofs_get_block);

static int iso_readpage(file *f, page *p) { return block_read_full_page(p, isofs_get_block); }

// Read-ahead's mapping: the run of blocks asked for at once, as far as the
// first section and the end of the file's last page reach; any other
// block one at a time through isofs_get_block.
static int iso_get_block_run(inode *ino, u64 iblock, buffer_head *bh, int create) {
    iso_inode *ii = ISOFS_I(ino);
    super_block *sb = ino->i_sb;
    unsigned bits = sb->s_blocksize_bits;
    // One past the last block that isofs_get_block would map directly; the section's end may lower
    // it below.
    u64 end = (((u64)ino->i_size + 4095) >> bits) + 1;
    if (ii->ii_next_rec_block && (u64)(ii->ii_section_bytes >> bits) < end)
        end = ii->ii_section_bytes >> bits;
    if (create || iblock > 0x7fffffff || iblock >= end)
        return isofs_get_block(ino, iblock, bh, create);
    // On entry b_size holds the number of bytes wanted, on return the number mapped.
    u64 n = bh->b_size >> bits;
    if (!n)
        n = 1;
    // With 20000 bytes in 2048-byte blocks, end is 12. A request for 32 blocks from block 2 is cut
    // to 10, so b_size becomes 20480.
    if (n > end - iblock)
        n = end - iblock;
    map_bh(bh, sb->s_bdev, (u64)ii->ii_extent + iblock);
    bh->b_size = (u32)(n << bits);
    return 0;
}

// Read-ahead batches go out in bios shared by neighbouring pages.
static int iso_readpages(file *f, address_space *mapping, list_head *pages, unsigned nr_pages) {
    return mpage_readpages(mapping, pages, nr_pages, iso_get_block_run);
}

static u32 iso_bmap(address_space *mapping, u32 block) {
    return (u32)generic_block_bmap(mapping, block, isofs_get_block);
}

const address_space_ops iso_aops = {
    .readpage = iso_readpage,
    .sync_page = block_sync_page,
    .readpages = iso_readpages,
    .bmap = iso_bmap,
};


static int iso_get_sb(fs_type *type, int flags, const char *dev_name, void *data, vfsmount *mnt) {
    return get_sb_bdev(type, flags, dev_name, data, isofs_fill_super, mnt);
}

static fs_type iso9660_fs_type = {
    .name = "iso9660",
    .fs_flags = FS_REQUIRES_DEV,
    .get_sb = iso_get_sb,
    .kill_super = kill_block_super,
};

// Registers last, since a mount may arrive at once and needs both the inode cache and the zlib
// workspace. On failure, what was set up is released in reverse order.
static int __init iso_init(void) {
    isofs_inode_cachep = kmem_cache_create("isofs_inode_cache", sizeof(iso_inode), 0,
                                           CACHE_RECLAIM_ACCOUNT | CACHE_MEM_SPREAD, iso_inode_ctor);
    if (!isofs_inode_cachep)
        return -ENOMEM;
    int err = isofs_zlib_workspace_alloc();
    if (!err) {
        err = register_filesystem(&iso9660_fs_type);
        if (!err)
            return 0;
        isofs_zlib_workspace_free();
    }
    kmem_cache_destroy(isofs_inode_cachep);
    return err;
}
device_initcall_ranked(iso_init, 158);
