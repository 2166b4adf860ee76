// Cluster chains: a small cache of each inode's contiguous runs, chain
// walks that catch loops and damage, block mapping (growing files by a
// cluster when asked), appending to a chain, and the page-cache operations
// of regular files.
#include <asm/leaf_branch.h>

#include <xumel/aio.h>
#include <xumel/direct-io.h>
#include <xumel/errno.h>
#include <xumel/mpage.h>
#include <xumel/pagemap.h>
#include <xumel/rwsem.h>
#include <xumel/slab.h>
#include <xumel/time.h>
#include <xumel/uio.h>

#include "fat_internal.h"

// One remembered run: fcluster..fcluster+nr_contig lie at dcluster on.
struct fat_cache {
    list_head cache_list;
    int nr_contig;
    int fcluster;
    int dcluster;
};

// A run being built during one walk; fcluster -1 is never stored.
struct fat_cache_key {
    int id; // generation; 0 = valid in any
    int nr_contig;
    int fcluster;
    int dcluster;
};

static kmem_cache *fat_cache_cachep;

static void fat_cache_ctor(void *obj) { INIT_LIST_HEAD(&((fat_cache *)obj)->cache_list); }

int fat_cache_slab_create(void) {
    fat_cache_cachep = kmem_cache_create("fat_cache", sizeof(fat_cache), 0,
                                         CACHE_RECLAIM_ACCOUNT | CACHE_MEM_SPREAD, fat_cache_ctor);
    return fat_cache_cachep ? 0 : -ENOMEM;
}

void fat_cache_slab_destroy(void) { kmem_cache_destroy(fat_cache_cachep); }

void fat_cache_init_inode(fat_inode_rec *fi) {
    fi->nr_caches = 0;
    fi->cache_valid_id = 1;
    fi->grow_id = 0;
    fi->append_id = 0;
    fi->grow_mirror = nullptr;
    fi->grow_fe = {};
    INIT_LIST_HEAD(&fi->cache_lru);
}

// Under the lock: the nearest run at or before fclus, moved to the front;
// offset is where within it the walk may start.
static int fat_cache_lookup_locked(fat_inode_rec *fi, int fclus, fat_cache_key *key, int *cached_fclus,
                                   int *cached_dclus) {
    fat_cache *hit = nullptr;
    int offset = -1;
    fat_cache *p;
    list_for_each_entry(p, &fi->cache_lru, cache_list) {
        if (p->fcluster <= fclus && (!hit || hit->fcluster < p->fcluster)) {
            hit = p;
            if (hit->fcluster + hit->nr_contig < fclus) {
                offset = hit->nr_contig;
            } else {
                offset = fclus - hit->fcluster;
                break;
            }
        }
    }
    if (hit) {
        list_move(&hit->cache_list, &fi->cache_lru);
        key->id = fi->cache_valid_id;
        key->nr_contig = hit->nr_contig;
        key->fcluster = hit->fcluster;
        key->dcluster = hit->dcluster;
        *cached_fclus = hit->fcluster + offset;
        *cached_dclus = hit->dcluster + offset;
    }
    return offset;
}

// The cache lookup: true when cluster lies in a remembered run, else the
// walk starts from *fclus, *dclus with key. A cluster inside the most
// recent run ends the lookup at once, the list left as it is.
static inline __attribute__((always_inline)) bool fat_cache_find(fat_inode_rec *fi, int cluster,
                                                                 fat_cache_key *key, int *fclus,
                                                                 int *dclus) {
    spin_guard g(&fi->cache_lru_lock);
    if (!list_empty(&fi->cache_lru)) {
        fat_cache *front = list_first_entry(&fi->cache_lru, fat_cache, cache_list);
        if (front->fcluster <= cluster && cluster - front->fcluster <= front->nr_contig) {
            *fclus = cluster;
            *dclus = front->dcluster + (cluster - front->fcluster);
            return true;
        }
    }
    fat_cache_lookup_locked(fi, cluster, key, fclus, dclus);
    return *fclus == cluster;
}

static fat_cache *fat_cache_merge(fat_inode_rec *fi, const fat_cache_key *key) {
    fat_cache *p;
    list_for_each_entry(p, &fi->cache_lru, cache_list) {
        if (p->fcluster == key->fcluster) {
            BUG_ON(p->dcluster != key->dcluster);
            if (p->nr_contig < key->nr_contig)
                p->nr_contig = key->nr_contig;
            return p;
        }
    }
    return nullptr;
}

static void fat_cache_remember(inode *ino, const fat_cache_key *key) {
    fat_inode_rec *fi = MSDOS_I(ino);
    if (key->fcluster == -1)
        return;
    spin_lock(&fi->cache_lru_lock);
    if (key->id && key->id != fi->cache_valid_id)
        goto out;
    {
        fat_cache *c = fat_cache_merge(fi, key);
        if (!c) {
            if (fi->nr_caches < FAT_MAX_CACHE) {
                fi->nr_caches++;
                spin_unlock(&fi->cache_lru_lock);
                fat_cache *fresh = (fat_cache *)kmem_cache_alloc(fat_cache_cachep, GFP_NOFS);
                spin_lock(&fi->cache_lru_lock);
                c = fat_cache_merge(fi, key);
                if (c || !fresh) {
                    fi->nr_caches--;
                    if (fresh)
                        kmem_cache_free(fat_cache_cachep, fresh);
                    if (!c)
                        goto out;
                } else {
                    c = fresh;
                    list_add(&c->cache_list, &fi->cache_lru);
                }
            } else {
                c = list_entry(fi->cache_lru.prev, fat_cache, cache_list);
            }
            c->fcluster = key->fcluster;
            c->dcluster = key->dcluster;
            c->nr_contig = key->nr_contig;
        }
        list_move(&c->cache_list, &fi->cache_lru);
    }
out:
    spin_unlock(&fi->cache_lru_lock);
}

void fat_cache_forget_all(inode *ino) {
    fat_inode_rec *fi = MSDOS_I(ino);
    spin_guard g(&fi->cache_lru_lock);
    while (!list_empty(&fi->cache_lru)) {
        fat_cache *c = list_entry(fi->cache_lru.next, fat_cache, cache_list);
        list_del_init(&c->cache_list);
        kmem_cache_free(fat_cache_cachep, c);
    }
    fi->nr_caches = 0;
    if (++fi->cache_valid_id == 0)
        fi->cache_valid_id = 1;
}

static inline void fat_key_extend(fat_cache_key *key, int fclus, int dclus) {
    key->nr_contig++;
    if (key->dcluster + key->nr_contig != dclus) {
        key->id = 0;
        key->fcluster = fclus;
        key->dcluster = dclus;
        key->nr_contig = 0;
    }
}

// The walk on from the run the lookup found.
static __attribute__((noinline)) int fat_walk_chain(inode *ino, int cluster, fat_cache_key *key, int *fclus,
                                                    int *dclus) {
    super_block *sb = ino->i_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    fat_inode_rec *fi = MSDOS_I(ino);
    const int limit = (int)(sb->s_maxbytes >> sbi->cluster_bits);
    fat_ent_cursor fe = {};
    int ret = 0;
    while (*fclus < cluster) {
        if (*fclus > limit) {
            fat_fs_error(sb, "%s: detected the cluster chain loop (i_pos %lld)", "fat_get_cluster",
                         fi->i_pos);
            ret = -EIO;
            goto out;
        }
        int nr = fat_ent_fetch(ino, &fe, *dclus);
        if (nr < 0) {
            ret = nr;
            goto out;
        } else if (nr == FAT_ENT_FREE) {
            fat_fs_error(sb, "%s: invalid cluster chain (i_pos %lld)", "fat_get_cluster", fi->i_pos);
            ret = -EIO;
            goto out;
        } else if (nr == (int)FAT_ENT_EOF) {
            fat_cache_remember(ino, key);
            ret = (int)FAT_ENT_EOF;
            goto out;
        }
        (*fclus)++;
        *dclus = nr;
        fat_key_extend(key, *fclus, *dclus);
    }
    fat_cache_remember(ino, key);
out:
    fat_ent_release(&fe);
    return ret;
}

static inline __attribute__((always_inline)) int fat_get_cluster_inline(inode *ino, int cluster, int *fclus,
                                                                         int *dclus) {
    fat_inode_rec *fi = MSDOS_I(ino);
    if (WARN_ON(!fi->i_start))
        return -EIO;
    *fclus = 0;
    *dclus = fi->i_start;
    if (cluster == 0)
        return 0;
    fat_cache_key key = {0, 0, -1, -1};
    if (fat_cache_find(fi, cluster, &key, fclus, dclus))
        return 0;
    return fat_walk_chain(ino, cluster, &key, fclus, dclus);
}

int fat_get_cluster(inode *ino, int cluster, int *fclus, int *dclus) {
    return fat_get_cluster_inline(ino, cluster, fclus, dclus);
}

static inline __attribute__((always_inline)) int fat_bmap_cluster(inode *ino, int cluster) {
    super_block *sb = ino->i_sb;
    if (!MSDOS_I(ino)->i_start)
        return 0;
    int fclus, dclus;
    int ret = fat_get_cluster_inline(ino, cluster, &fclus, &dclus);
    if (ret < 0)
        return ret;
    if (ret == (int)FAT_ENT_EOF) {
        fat_fs_error(sb, "%s: request beyond EOF (i_pos %lld)", "fat_bmap_cluster", MSDOS_I(ino)->i_pos);
        return -EIO;
    }
    return dclus;
}

// The blocks below last hold data; sector maps through the chain.
static inline __attribute__((always_inline)) int fat_map_data(inode *ino, u64 sector, u64 last, u64 *phys,
                                                              unsigned long *mapped, int *dclus_out = nullptr) {
    fat_volume *sbi = MSDOS_SB(ino->i_sb);
    int shift = sbi->cluster_bits - ino->i_sb->s_blocksize_bits;
    u32 offset = (u32)sector & (sbi->sec_per_clus - 1);
    int dclus = fat_bmap_cluster(ino, (int)(sector >> shift));
    if (dclus <= 0)
        return dclus;
    if (dclus_out)
        *dclus_out = dclus;
    *phys = (u64)fat_clus_to_blknr(sbi, (u32)dclus) + offset;
    *mapped = sbi->sec_per_clus - offset;
    if (*mapped > last - sector)
        *mapped = (unsigned long)(last - sector);
    return 0;
}

// The end of the blocks a mapping may reach: those of the size, or with
// create those allocated; 0 when sector lies beyond.
static inline u64 fat_map_last(inode *ino, u64 sector, int create) {
    super_block *sb = ino->i_sb;
    const unsigned long bs = sb->s_blocksize;
    u64 last = ((u64)ino->i_size + bs - 1) >> sb->s_blocksize_bits;
    if (sector < last)
        return last;
    if (!create)
        return 0;
    last = ((u64)MSDOS_I(ino)->mmu_private + bs - 1) >> sb->s_blocksize_bits;
    return sector < last ? last : 0;
}

static inline bool fat_fixed_root(inode *ino) {
    return fat_is_root(ino) && MSDOS_SB(ino->i_sb)->fat_bits != 32;
}

int fat_map_sector(inode *ino, u64 sector, u64 *phys, unsigned long *mapped, int create) {
    fat_volume *sbi = MSDOS_SB(ino->i_sb);
    *phys = 0;
    *mapped = 0;
    if (fat_fixed_root(ino)) {
        if (sector < (u64)(sbi->dir_entries >> sbi->dir_per_block_bits)) {
            *phys = sector + sbi->dir_start;
            *mapped = 1;
        }
        return 0;
    }
    u64 last = fat_map_last(ino, sector, create);
    return last ? fat_map_data(ino, sector, last, phys, mapped) : 0;
}

// The blocks after the one at byte pos of a file or directory other than
// the fixed root that follow it on the volume, as far as the cache's most
// recent run reaches: those left in its cluster and the run's clusters
// after it. *id: the chain's generation they hold for.
unsigned long fat_blocks_after(inode *ino, loff_t pos, int *id) {
    fat_volume *sbi = MSDOS_SB(ino->i_sb);
    fat_inode_rec *fi = MSDOS_I(ino);
    const int bits = ino->i_sb->s_blocksize_bits, shift = sbi->cluster_bits - bits;
    // The cluster's index from both words, its block from the low one: a
    // cluster is less than 4 GiB.
    const u32 lo = (u32)pos, hi = (u32)((u64)pos >> 32);
    const int fclus = (int)(lo >> sbi->cluster_bits | hi << (32 - sbi->cluster_bits));
    unsigned long n = sbi->sec_per_clus - 1 - ((lo >> bits) & (sbi->sec_per_clus - 1));
    spin_guard g(&fi->cache_lru_lock);
    *id = fi->cache_valid_id;
    if (!list_empty(&fi->cache_lru)) {
        fat_cache *front = list_first_entry(&fi->cache_lru, fat_cache, cache_list);
        if (front->fcluster <= fclus && fclus - front->fcluster <= front->nr_contig)
            n += (unsigned long)(front->fcluster + front->nr_contig - fclus) << shift;
        // No run holds the first cluster, which a walk from it never
        // remembers: one that starts next to it on the volume goes on
        // from it.
        else if (!fclus && front->fcluster == 1 && front->dcluster == fi->i_start + 1)
            n += (unsigned long)(front->nr_contig + 1) << shift;
    }
    return n;
}

// fat_map_sector without its call: the fixed root goes through it.
static inline __attribute__((always_inline)) int fat_map_here(inode *ino, bool fixed_root, u64 sector,
                                                              u64 *phys, unsigned long *mapped, int create,
                                                              int *dclus = nullptr) {
    if (fixed_root)
        return fat_map_sector(ino, sector, phys, mapped, create);
    u64 last = fat_map_last(ino, sector, create);
    return last ? fat_map_data(ino, sector, last, phys, mapped, dclus) : 0;
}

// The clusters after file cluster fclus (at dclus on the volume) that
// follow it there, as many as room blocks reach: the blocks they add, the
// run they make remembered.
static __attribute__((noinline)) unsigned long fat_map_ahead(inode *ino, int fclus, int dclus,
                                                             unsigned long room) {
    fat_volume *sbi = MSDOS_SB(ino->i_sb);
    fat_inode_rec *fi = MSDOS_I(ino);
    const int shift = sbi->cluster_bits - ino->i_sb->s_blocksize_bits;
    // The run remembered from fclus, or from the start of the most recent
    // run when that one ends at fclus, as a read in order finds it: one run
    // grows over the file and the cache stays one entry long.
    fat_cache_key key = {0, 0, fclus, dclus};
    {
        // A change of the chain while the walk runs drops its run.
        spin_guard g(&fi->cache_lru_lock);
        key.id = fi->cache_valid_id;
        if (!list_empty(&fi->cache_lru)) {
            const fat_cache *front = list_first_entry(&fi->cache_lru, fat_cache, cache_list);
            if (front->fcluster + front->nr_contig == fclus && front->dcluster + front->nr_contig == dclus) {
                key.nr_contig = front->nr_contig;
                key.fcluster = front->fcluster;
                key.dcluster = front->dcluster;
            }
        }
    }
    int n = fat_ent_run(ino, dclus, (int)((room + sbi->sec_per_clus - 1) >> shift));
    if (!n)
        return 0;
    key.nr_contig += n;
    fat_cache_remember(ino, &key);
    unsigned long more = (unsigned long)n << shift;
    return more < room ? more : room;
}

// Growth by the blocks from iblock, at the allocated size, offset blocks
// into their cluster of per: a cluster claimed and appended when iblock
// starts one (into *claimed, else 0 there), the allocated size advanced
// over the blocks, at most max_blocks of them; their count into *n.
static inline __attribute__((always_inline)) int fat_grow_blocks(inode *ino, u32 offset, u32 per,
                                                                 unsigned long max_blocks, unsigned long *n,
                                                                 int *claimed = nullptr) {
    if (claimed)
        *claimed = 0;
    if (!offset) {
        int cluster;
        // The claim finds its entry most often in the FAT block the last
        // growth's cursor holds, and the append the chain's last entry in
        // the block the claim held.
        int err = fat_grow_cluster(ino, &MSDOS_I(ino)->grow_fe, &cluster);
        if (err)
            return err;
        if (claimed)
            *claimed = cluster;
    }
    *n = per - offset;
    if (*n > max_blocks)
        *n = max_blocks;
    // At most a cluster's bytes.
    MSDOS_I(ino)->mmu_private += (u32)*n << ino->i_blkbits;
    return 0;
}

// A read's mapping of iblock, below last, through the most recent run: in
// it, the cluster's blocks and those the clusters after it on the volume
// add; right after it, as a read in order asks at each read-ahead window,
// the chain followed on from the run's last cluster through the FAT, once
// for the cluster and those after it, and the run extended over them. The
// blocks mapped from *phys, at most max_blocks; 0 when the chain's walk
// must map it.
static __noinline unsigned long fat_map_read_cached(inode *ino, u64 iblock, u64 last,
                                                    unsigned long max_blocks, u64 *phys) {
    fat_volume *sbi = MSDOS_SB(ino->i_sb);
    fat_inode_rec *fi = MSDOS_I(ino);
    const int shift = sbi->cluster_bits - ino->i_sb->s_blocksize_bits;
    const int fclus = (int)(iblock >> shift);
    const u32 offset = (u32)iblock & (sbi->sec_per_clus - 1);
    const unsigned long room = (unsigned long)min((u64)max_blocks, last - iblock);
    fat_cache_key key;
    int d;
    {
        spin_guard g(&fi->cache_lru_lock);
        if (list_empty(&fi->cache_lru))
            return 0;
        const fat_cache *front = list_first_entry(&fi->cache_lru, fat_cache, cache_list);
        d = fclus - front->fcluster;
        if (front->fcluster > fclus || d > front->nr_contig + 1)
            return 0;
        key = {fi->cache_valid_id, front->nr_contig, front->fcluster, front->dcluster};
    }
    unsigned long mapped;
    if (d <= key.nr_contig) {
        const int dclus = key.dcluster + d;
        mapped = sbi->sec_per_clus - offset;
        if (mapped < room)
            mapped += fat_map_ahead(ino, fclus, dclus, room - mapped);
        else
            mapped = room;
        *phys = (u64)fat_clus_to_blknr(sbi, (u32)dclus) + offset;
        return mapped;
    }
    // The cluster and those after it that follow the run's last on the
    // volume, as many as the blocks asked for reach.
    const int n = fat_ent_run(ino, key.dcluster + key.nr_contig,
                              (int)((room + offset + sbi->sec_per_clus - 1) >> shift));
    if (!n)
        return 0;
    key.nr_contig += n;
    fat_cache_remember(ino, &key);
    mapped = ((unsigned long)n << shift) - offset;
    *phys = (u64)fat_clus_to_blknr(sbi, (u32)(key.dcluster + key.nr_contig - n + 1)) + offset;
    return mapped < room ? mapped : room;
}

// fat_map_block's growth by the block at the allocated size: a cluster
// claimed and appended at a cluster's start, the allocated size advanced
// and the block mapped, marked new: into the cluster just claimed, or
// through the chain when growth goes on inside a cluster. The rest of the
// cluster is kept for the calls that go on from there.
static inline __attribute__((always_inline)) int fat_map_grow(inode *ino, u64 iblock, buffer_head *bh,
                                                            unsigned long max_blocks) {
    fat_volume *sbi = MSDOS_SB(ino->i_sb);
    fat_inode_rec *fi = MSDOS_I(ino);
    // The volume's geometry, kept across the claim's calls.
    const u32 per = sbi->sec_per_clus;
    const u32 bits = ino->i_blkbits;
    const u32 offset = (u32)iblock & (per - 1);
    unsigned long n;
    int dclus;
    int err = fat_grow_blocks(ino, offset, per, max_blocks, &n, &dclus);
    if (err)
        return err;
    if (!dclus)
        dclus = fat_bmap_cluster(ino, (int)(iblock >> (sbi->cluster_bits - bits)));
    if (dclus < 0)
        return dclus;
    BUG_ON(!dclus);
    const u32 phys = fat_clus_to_blknr(sbi, (u32)dclus) + offset;
    // Made new and mapped in one update of its state.
    bh->b_dev = ino->i_sb->s_bdev;
    bh->b_blocknr = phys;
    __atomic_fetch_or(&bh->b_state, 1u << BHS_NEW | 1u << BHS_MAPPED, __ATOMIC_RELAXED);
    bh->b_size = (u32)n << bits;
    fi->grow_next = (u32)iblock + (u32)n;
    fi->grow_end = (u32)iblock + (per - offset);
    fi->grow_phys = phys + (u32)n;
    fi->grow_pos = (u32)fi->mmu_private;
    fi->grow_id = READ_ONCE(fi->cache_valid_id);
    return 0;
}

// fat_map_block past its one quick case: the mapping through the chain,
// growing the file at its allocated size.
extern "C" __noinline int fat_map_chain(inode *ino, u64 iblock, buffer_head *bh, int create) {
    super_block *sb = ino->i_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    fat_inode_rec *fi = MSDOS_I(ino);
    unsigned long max_blocks = bh->b_size >> ino->i_blkbits;
    u64 phys = 0;
    unsigned long mapped = 0;
    const bool fixed_root = fat_fixed_root(ino);
    int dclus = 0;
    // Growing the file by the block right after the allocated size, which
    // the size does not reach: the mapping would find nothing there, so
    // the block is added at once and mapped through its cluster.
    if (create && !fixed_root && !(fi->mmu_private & (loff_t)(sb->s_blocksize - 1)) &&
        iblock == (u64)(fi->mmu_private >> sb->s_blocksize_bits) &&
        iblock >= ((u64)ino->i_size + sb->s_blocksize - 1) >> sb->s_blocksize_bits)
        return fat_map_grow(ino, iblock, bh, max_blocks);
    if (!create && !fixed_root) {
        const u64 last = ((u64)ino->i_size + sb->s_blocksize - 1) >> sb->s_blocksize_bits;
        if (iblock >= last)
            return 0;
        unsigned long n = fat_map_read_cached(ino, iblock, last, max_blocks, &phys);
        if (n) {
            map_bh(bh, sb->s_bdev, phys);
            bh->b_size = (u32)(n << sb->s_blocksize_bits);
            return 0;
        }
    }
    int err = fat_map_here(ino, fixed_root, iblock, &phys, &mapped, create, &dclus);
    if (err)
        return err;
    if (phys) {
        map_bh(bh, sb->s_bdev, phys);
        // A read asking past the cluster's end (the file's blocks allow it)
        // takes in the clusters that follow it on the volume.
        u64 last = ((u64)ino->i_size + sb->s_blocksize - 1) >> sb->s_blocksize_bits;
        if (!create && dclus > 0 && mapped < max_blocks && iblock + mapped < last) {
            u64 room = min((u64)max_blocks, last - iblock) - mapped;
            int fclus = (int)(iblock >> (sbi->cluster_bits - sb->s_blocksize_bits));
            mapped += fat_map_ahead(ino, fclus, dclus, (unsigned long)room);
        }
        bh->b_size = (u32)((mapped < max_blocks ? mapped : max_blocks) << sb->s_blocksize_bits);
        return 0;
    }
    if (!create)
        return 0;
    if (iblock != (u64)(fi->mmu_private >> sb->s_blocksize_bits)) {
        fat_fs_error(sb, "corrupted file size (i_pos %lld, %lld)", fi->i_pos, fi->mmu_private);
        return -EIO;
    }
    unsigned long n;
    err = fat_grow_blocks(ino, (u32)iblock & (sbi->sec_per_clus - 1), sbi->sec_per_clus, max_blocks, &n);
    if (err)
        return err;
    err = fat_map_here(ino, fixed_root, iblock, &phys, &mapped, create);
    if (err)
        return err;
    BUG_ON(!phys);
    BUG_ON(mapped != n);
    set_buffer_new(bh);
    map_bh(bh, sb->s_bdev, phys);
    bh->b_size = (u32)(n << sb->s_blocksize_bits);
    return 0;
}


// Growth goes on at the block the last growth left, at the allocated size
// that growth left, which the size does not pass: the next block of the
// cluster it mapped into is mapped here with no frame for the chain's
// registers, the buffer made new and mapped in one update of its state;
// at that cluster's end the growth claims the next one at once. A leaf
// with no frame: the claim and the chain reached by a branch, every
// argument in place.
extern "C" __noinline int fat_map_block(inode *ino, u64 iblock, buffer_head *bh, int create) {
    fat_inode_rec *fi = MSDOS_I(ino);
    // The size not past the allocated size: the difference's sign, both
    // being sizes below 2^63.
    if (create && iblock == fi->grow_next && fi->grow_id == READ_ONCE(fi->cache_valid_id) &&
        (u32)fi->mmu_private == fi->grow_pos && (s64)((u64)fi->mmu_private - (u64)ino->i_size) >= 0) {
        super_block *sb = ino->i_sb;
        unsigned long max_blocks = bh->b_size >> ino->i_blkbits;
        const u32 next = (u32)iblock;
        if (next == fi->grow_end)
            LEAF_BRANCH4(fat_map_next_cluster, ino, next, bh, max_blocks);
        unsigned long n = fi->grow_end - next;
        if (n > max_blocks)
            n = max_blocks;
        const u32 size = (u32)(n << sb->s_blocksize_bits);
        const u32 phys = fi->grow_phys;
        const loff_t allocated = fi->mmu_private + size;
        bh->b_dev = sb->s_bdev;
        bh->b_blocknr = phys;
        bh->b_size = size;
        fi->mmu_private = allocated;
        fi->grow_pos = (u32)allocated;
        fi->grow_next = next + (u32)n;
        fi->grow_phys = phys + (u32)n;
        __atomic_fetch_or(&bh->b_state, 1u << BHS_NEW | 1u << BHS_MAPPED, __ATOMIC_RELAXED);
        return 0;
    }
    // The u64 block in r5:r6, r4 unused.
    LEAF_BRANCH6(fat_map_chain, ino, 0, (u32)(iblock >> 32), (u32)iblock, bh, create);
}

int fat_dir_size_from_chain(inode *ino) {
    fat_volume *sbi = MSDOS_SB(ino->i_sb);
    ino->i_size = 0;
    if (!MSDOS_I(ino)->i_start)
        return 0;
    int fclus, dclus;
    int ret = fat_get_cluster(ino, (int)FAT_ENT_EOF, &fclus, &dclus);
    if (ret < 0)
        return ret;
    ino->i_size = (loff_t)(fclus + 1) << sbi->cluster_bits;
    return 0;
}

// Page-cache operations of regular files.
static int fat_aops_writepage(page *p, writeback_request *wbc) {
    return block_write_full_page(p, fat_map_block, wbc);
}

static int fat_aops_readpage(file *f, page *p) { return mpage_readpage(p, fat_map_block); }

static int fat_aops_writepages(address_space *mapping, writeback_request *wbc) {
    return mpage_writepages(mapping, wbc, fat_map_block);
}

static int fat_aops_readpages(file *f, address_space *mapping, list_head *pages, unsigned nr_pages) {
    return mpage_readpages(mapping, pages, nr_pages, fat_map_block);
}

// The cont form's map_page: a page written whole where the last growth
// left off, as fat_map_block's growth finds it, its blocks in the rest of
// the cluster that growth mapped into or, at that cluster's end, in the
// next one, claimed at once when a cluster holds the page. A leaf with no
// frame, as fat_map_block.
extern "C" __noinline s64 fat_map_page(inode *ino, u64 first) {
    fat_inode_rec *fi = MSDOS_I(ino);
    if (likely(first == fi->grow_next && fi->grow_id == READ_ONCE(fi->cache_valid_id) &&
               (u32)fi->mmu_private == fi->grow_pos &&
               (s64)((u64)fi->mmu_private - (u64)ino->i_size) >= 0)) {
        const u32 next = (u32)first, blocks = PAGE_SIZE >> ino->i_blkbits;
        if (next == fi->grow_end)
            LEAF_BRANCH2(fat_map_page_next_cluster, ino, next);
        if (fi->grow_end - next >= blocks) {
            const u32 phys = fi->grow_phys;
            const loff_t allocated = fi->mmu_private + PAGE_SIZE;
            fi->mmu_private = allocated;
            fi->grow_pos = (u32)allocated;
            fi->grow_next = next + blocks;
            fi->grow_phys = phys + blocks;
            return phys;
        }
    }
    return 0;
}

static const cont_write_ops fat_cont_ops = {
    fat_map_block, (long)offsetof(fat_inode_rec, mmu_private) - (long)offsetof(fat_inode_rec, vfs_inode),
    fat_map_page
};

// A volume of clusters smaller than a page maps its pages by get_block
// alone.
static const cont_write_ops fat_cont_ops_by_block = {
    fat_map_block, (long)offsetof(fat_inode_rec, mmu_private) - (long)offsetof(fat_inode_rec, vfs_inode),
    nullptr
};

// A leaf with no frame: the cont form's write begin reached by a branch,
// every argument in place but fsdata's register, which takes the form.
extern "C" __noinline int fat_aops_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len,
                                               unsigned flags, page **pagep, void **fsdata) {
    LEAF_BRANCH8(cont_write_begin_ops, f, mapping, (u32)((u64)pos >> 32), (u32)pos, len, flags, pagep,
                 &fat_cont_ops);
}

extern "C" __noinline int fat_aops_write_begin_by_block(file *f, address_space *mapping, loff_t pos,
                                                        unsigned len, unsigned flags, page **pagep,
                                                        void **fsdata) {
    LEAF_BRANCH8(cont_write_begin_ops, f, mapping, (u32)((u64)pos >> 32), (u32)pos, len, flags, pagep,
                 &fat_cont_ops_by_block);
}

// A file not yet marked for archiving: the mark and its times after the
// end.
extern "C" __noinline int fat_aops_write_end_mark(file *f, address_space *mapping, loff_t pos, unsigned len,
                                                  unsigned copied, page *p, void *fsdata) {
    inode *ino = mapping->host;
    int err = generic_write_end(f, mapping, pos, len, copied, p, fsdata);
    if (err >= 0 && !(MSDOS_I(ino)->i_attrs & ATTR_ARCH)) {
        ino->i_mtime = ino->i_ctime = fat_now_sec(ino->i_sb);
        MSDOS_I(ino)->i_attrs |= ATTR_ARCH;
        mark_inode_dirty(ino);
    }
    return err;
}

// A leaf with no frame: a file marked for archiving already (the write's
// inode lock keeps the attributes as they are) needs generic_write_end
// alone, reached by a branch.
extern "C" __noinline int fat_aops_write_end(file *f, address_space *mapping, loff_t pos, unsigned len,
                                             unsigned copied, page *p, void *fsdata) {
    if (likely(MSDOS_I(mapping->host)->i_attrs & ATTR_ARCH))
        LEAF_BRANCH8(generic_write_end, f, mapping, (u32)((u64)pos >> 32), (u32)pos, len, copied, p, fsdata);
    LEAF_BRANCH8(fat_aops_write_end_mark, f, mapping, (u32)((u64)pos >> 32), (u32)pos, len, copied, p, fsdata);
}

static u32 fat_aops_bmap(address_space *mapping, u32 block) {
    inode *ino = mapping->host;
    anon_down_read(&ino->i_alloc_sem);
    u32 blocknr = (u32)generic_block_bmap(mapping, block, fat_map_block);
    anon_up_read(&ino->i_alloc_sem);
    return blocknr;
}

static ssize_t fat_file_direct_io(int rw, kiocb *iocb, const iovec *iov, loff_t offset,
                                  unsigned long nr_segs) {
    inode *ino = iocb->ki_filp->f_mapping->host;
    if (rw) {
        size_t len = 0;
        for (unsigned long i = 0; i < nr_segs; i++)
            len += iov[i].iov_len;
        // Growing the file needs the zero-filling of the buffered path.
        if (offset + (loff_t)len > MSDOS_I(ino)->mmu_private)
            return 0;
    }
    return __blockdev_direct_IO(rw, iocb, ino, ino->i_sb->s_bdev, iov, offset, nr_segs,
                                fat_map_block, nullptr, DIO_LOCK_FULL);
}

// The files' page-cache operations, with the write begin given.
static constexpr address_space_ops fat_aspace_ops_with(decltype(&fat_aops_write_begin) write_begin) {
    return {
        .writepage = fat_aops_writepage,
        .readpage = fat_aops_readpage,
        .sync_page = block_sync_page,
        .writepages = fat_aops_writepages,
        .readpages = fat_aops_readpages,
        .write_begin = write_begin,
        .write_end = fat_aops_write_end,
        .bmap = fat_aops_bmap,
        .direct_IO = fat_file_direct_io,
    };
}

const address_space_ops fat_aspace_ops = fat_aspace_ops_with(fat_aops_write_begin);
const address_space_ops fat_aspace_ops_by_block = fat_aspace_ops_with(fat_aops_write_begin_by_block);
