// The flattened device tree: scanned in place before any allocator exists,
// then unflattened into the live tree of nodes and properties.
//
// Every read is bounded by the blob's structure and strings blocks, whose
// extent the header check establishes first; a blob that breaks them is
// refused with a message rather than followed.
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/gfp.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/of.h>
#include <xumel/of_fdt.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "of_internal.h"

extern "C" {
boot_param_header *fdt_boot_blob;
int fdt_root_addr_cells = 1, fdt_root_size_cells = 1;
}

// Nodes nested deeper than this are refused: unflattening recurses, some
// 130 bytes a level, and the refusal's message needs room below the last
// level on an 8 KB stack.
#define FDT_MAX_DEPTH 32
#define FDT_END_MARKER 0xdeadbeef

static inline u32 fdt32(const void *p) { return of_read_cell(p); }

// The checked extent of one blob. Positions are addresses; alignment is
// counted from the blob's start.
struct fdt_view {
    unsigned long base;
    unsigned long dt_struct, dt_struct_end;
    unsigned long strings, strings_end;
    u32 version;
};

static inline unsigned long fdt_align(const fdt_view &v, unsigned long p, unsigned long a) {
    return v.base + ALIGN(p - v.base, a);
}

// Header size by version: the later fields came with versions 2, 3 and 17.
static u32 fdt_header_size(u32 version) {
    if (version >= 17)
        return 40;
    if (version >= 3)
        return 36;
    if (version >= 2)
        return 32;
    return 28;
}

static int fdt_bad_header(const char *what, u32 a, u32 b) {
    printk(KERN_ERR "Invalid device tree blob header: %s (%#x, %#x)\n", what, a, b);
    return -EINVAL;
}

static int fdt_view_init(const boot_param_header *blob, fdt_view *v) {
    if (!blob) {
        printk(KERN_ERR "No device tree blob\n");
        return -EINVAL;
    }
    if (fdt32(&blob->magic) != OF_DT_HEADER) {
        printk(KERN_ERR "Invalid device tree blob header\n");
        return -EINVAL;
    }
    // The size comes first so that nothing past it is read.
    u64 total = fdt32(&blob->totalsize);
    if (total < 28)
        return fdt_bad_header("total size below the header", (u32)total, 28);
    u32 version = fdt32(&blob->version);
    u32 last_comp = fdt32(&blob->last_comp_version);
    u32 hdr = fdt_header_size(version);
    if (version < 1 || last_comp > 17)
        return fdt_bad_header("unsupported version", version, last_comp);
    if (total < hdr)
        return fdt_bad_header("total size below the header", (u32)total, hdr);
    u64 room = dt_blob_room(blob);
    if (total > room)
        return fdt_bad_header("total size beyond the memory that holds the blob", (u32)total,
                              (u32)min(room, (u64)UINT_MAX));

    u64 st = fdt32(&blob->off_dt_struct);
    u64 sst = fdt32(&blob->off_dt_strings);
    u64 rsv = fdt32(&blob->off_mem_rsvmap);
    u64 st_size = version >= 17 ? fdt32(&blob->dt_struct_size) : total - min(st, total);
    u64 sst_size = version >= 3 ? fdt32(&blob->dt_strings_size) : total - min(sst, total);
    if (st < hdr || (st & 3) || st + st_size > total)
        return fdt_bad_header("structure block outside the blob", (u32)st, (u32)st_size);
    if (sst < hdr || sst + sst_size > total)
        return fdt_bad_header("strings block outside the blob", (u32)sst, (u32)sst_size);
    if (rsv < hdr || (rsv & 7) || rsv + 16 > total)
        return fdt_bad_header("reserve map outside the blob", (u32)rsv, (u32)total);

    v->base = (unsigned long)blob;
    v->dt_struct = v->base + (unsigned long)st;
    v->dt_struct_end = v->dt_struct + (unsigned long)st_size;
    v->strings = v->base + (unsigned long)sst;
    v->strings_end = v->strings + (unsigned long)sst_size;
    v->version = version;
    return 0;
}

extern "C" int fdt_check_header(const boot_param_header *blob) {
    fdt_view v;
    return fdt_view_init(blob, &v);
}

// The token at p, or false when the structure block ends before it.
static bool fdt_token(const fdt_view &v, unsigned long p, u32 *tag) {
    if (p < v.dt_struct || p > v.dt_struct_end || v.dt_struct_end - p < 4)
        return false;
    *tag = fdt32((const void *)p);
    return true;
}

static void fdt_report_truncated(const fdt_view &v, unsigned long p) {
    printk(KERN_ERR "Device tree structure block truncated at offset %#lx\n", p - v.dt_struct);
}

// The name at p with its terminator inside the structure block; its length
// goes to *len. Null when unterminated.
static const char *fdt_node_name(const fdt_view &v, unsigned long p, unsigned long *len) {
    const char *s = (const char *)p;
    unsigned long room = v.dt_struct_end - p;
    unsigned long n = strnlen(s, room);
    if (n == room) {
        printk(KERN_ERR "Device tree node name unterminated at offset %#lx\n", p - v.dt_struct);
        return nullptr;
    }
    *len = n;
    return s;
}

// The property name at a strings-block offset, or null with the reason
// printed when the offset or the name's terminator lies outside the block.
// at is the property token's position.
static const char *fdt_string(const fdt_view &v, unsigned long at, u32 off) {
    unsigned long room = v.strings_end - v.strings;
    if (off >= room) {
        printk(KERN_ERR "Device tree property at offset %#lx: name offset %#x outside the "
                        "strings block\n",
               at - v.dt_struct, off);
        return nullptr;
    }
    const char *s = (const char *)(v.strings + off);
    if (strnlen(s, room - off) == room - off) {
        printk(KERN_ERR "Device tree property at offset %#lx: name at strings offset %#x "
                        "unterminated\n",
               at - v.dt_struct, off);
        return nullptr;
    }
    return s;
}

struct fdt_prop {
    u32 len;
    u32 nameoff;
    unsigned long value;
    unsigned long next; // position after the value and its padding
};

// Reads the header of the property whose token was at p - 4 and checks that
// its value lies inside the structure block.
static bool fdt_read_prop(const fdt_view &v, unsigned long p, fdt_prop *pr) {
    if (v.dt_struct_end - p < 8) {
        fdt_report_truncated(v, p);
        return false;
    }
    pr->len = fdt32((const void *)p);
    pr->nameoff = fdt32((const void *)(p + 4));
    unsigned long val = p + 8;
    if (v.version < 0x10 && pr->len >= 8)
        val = fdt_align(v, val, 8);
    if (val > v.dt_struct_end || v.dt_struct_end - val < pr->len) {
        printk(KERN_ERR "Device tree property at offset %#lx runs past the structure block\n",
               p - 4 - v.dt_struct);
        return false;
    }
    pr->value = val;
    pr->next = fdt_align(v, val + pr->len, 4);
    if (pr->next > v.dt_struct_end)
        pr->next = v.dt_struct_end;
    return true;
}

static int fdt_walk(const fdt_view &v, fdt_scan_fn cb, void *data) {
    unsigned long p = v.dt_struct;
    int depth = -1;
    for (;;) {
        u32 tag;
        if (!fdt_token(v, p, &tag)) {
            fdt_report_truncated(v, p);
            return -EINVAL;
        }
        p += 4;
        if (tag == OF_DT_BEGIN_NODE) {
            unsigned long len;
            const char *path = fdt_node_name(v, p, &len);
            if (!path)
                return -EINVAL;
            p = fdt_align(v, p + len + 1, 4);
            if (p > v.dt_struct_end) {
                fdt_report_truncated(v, v.dt_struct_end);
                return -EINVAL;
            }
            if (*path == '/')
                path = strrchr(path, '/') + 1;
            depth++;
            int rc = cb ? cb(p, path, depth, data) : 0;
            if (rc)
                return rc;
        } else if (tag == OF_DT_END_NODE) {
            depth--;
        } else if (tag == OF_DT_PROP) {
            fdt_prop pr;
            if (!fdt_read_prop(v, p, &pr))
                return -EINVAL;
            if (!fdt_string(v, p - 4, pr.nameoff))
                return -EINVAL;
            p = pr.next;
        } else if (tag == OF_DT_NOP) {
        } else if (tag == OF_DT_END) {
            return 0;
        } else {
            printk(KERN_ERR "Invalid tag %x in flat device tree!\n", tag);
            return -EINVAL;
        }
    }
}

extern "C" int fdt_scan_nodes(fdt_scan_fn cb, void *data) {
    fdt_view v;
    if (fdt_view_init(fdt_boot_blob, &v))
        return -EINVAL;
    return fdt_walk(v, cb, data);
}

extern "C" unsigned long fdt_get_root_node(void) {
    fdt_view v;
    if (fdt_view_init(fdt_boot_blob, &v))
        return 0;
    unsigned long p = v.dt_struct;
    u32 tag;
    while (fdt_token(v, p, &tag) && tag == OF_DT_NOP)
        p += 4;
    unsigned long len;
    if (!fdt_token(v, p, &tag) || tag != OF_DT_BEGIN_NODE) {
        printk(KERN_ERR "Device tree structure block does not start with the root node\n");
        return 0;
    }
    if (!fdt_node_name(v, p + 4, &len))
        return 0;
    return min(fdt_align(v, p + 4 + len + 1, 4), v.dt_struct_end);
}

extern "C" const void *fdt_get_node_property(unsigned long node, const char *name,
                                             unsigned long *size) {
    fdt_view v;
    if (fdt_view_init(fdt_boot_blob, &v))
        return nullptr;
    unsigned long p = node;
    for (;;) {
        u32 tag;
        if (!fdt_token(v, p, &tag))
            return nullptr;
        p += 4;
        if (tag == OF_DT_NOP)
            continue;
        if (tag != OF_DT_PROP)
            return nullptr;
        fdt_prop pr;
        if (!fdt_read_prop(v, p, &pr))
            return nullptr;
        const char *pname = fdt_string(v, p - 4, pr.nameoff);
        if (!pname) {
            printk(KERN_WARNING "Can't find property index name !\n");
            return nullptr;
        }
        if (!strcmp(pname, name)) {
            if (size)
                *size = pr.len;
            return (const void *)pr.value;
        }
        p = pr.next;
    }
}

// Whether a property value is exactly the text with its terminator.
static bool fdt_value_is(const char *val, unsigned long len, const char *text) {
    unsigned long n = strlen(text);
    return val && len > n && !memcmp(val, text, n + 1);
}

extern "C" int fdt_node_is_compatible(unsigned long node, const char *compat) {
    unsigned long len;
    const char *cp = (const char *)fdt_get_node_property(node, "compatible", &len);
    if (!cp)
        return 0;
    unsigned long want = strlen(compat);
    int index = 1;
    while (len > 0) {
        unsigned long l = strnlen(cp, len);
        if (l == want && !strncasecmp(cp, compat, l))
            return index;
        if (l + 1 >= len)
            break;
        cp += l + 1;
        len -= l + 1;
        index++;
    }
    return 0;
}

// A one-cell property, or def when it is absent or short.
static u32 fdt_cell_or(unsigned long node, const char *name, u32 def) {
    unsigned long len;
    const void *p = fdt_get_node_property(node, name, &len);
    return p && len >= 4 ? fdt32(p) : def;
}

extern "C" int fdt_scan_root_node(unsigned long node, const char *uname, int depth, void *data) {
    if (depth != 0)
        return 0;
    fdt_root_size_cells = (int)fdt_cell_or(node, "#size-cells", 1);
    fdt_root_addr_cells = (int)fdt_cell_or(node, "#address-cells", 1);
    return 1;
}

// A number of cells read as 64 bits from its last two; *cells moves past it.
static u64 fdt_next_number(const u8 **cells, int n) {
    u64 r = 0;
    for (int i = 0; i < n; i++, *cells += 4)
        r = (r << 32) | fdt32(*cells);
    return r;
}

extern "C" int fdt_scan_memory_node(unsigned long node, const char *uname, int depth,
                                    void *data) {
    unsigned long len;
    const char *type = (const char *)fdt_get_node_property(node, "device_type", &len);
    if (type) {
        if (!fdt_value_is(type, len, "memory"))
            return 0;
    } else if (depth != 1 || strcmp(uname, "memory@0")) {
        return 0;
    }
    const u8 *reg = (const u8 *)fdt_get_node_property(node, "xumel,usable-memory", &len);
    if (!reg)
        reg = (const u8 *)fdt_get_node_property(node, "reg", &len);
    if (!reg)
        return 0;
    int ac = fdt_root_addr_cells, sc = fdt_root_size_cells;
    if (ac < 0 || sc < 0 || ac + sc == 0)
        return 0;
    unsigned long cells = len / 4, one = (unsigned long)(ac + sc);
    for (; cells >= one; cells -= one) {
        u64 base = fdt_next_number(&reg, ac);
        u64 size = fdt_next_number(&reg, sc);
        if (size)
            dt_memory_region_add(base, size);
    }
    return 0;
}

extern "C" int fdt_scan_chosen_node(unsigned long node, const char *uname, int depth, void *data) {
    if (depth != 1 || (strcmp(uname, "chosen") && strcmp(uname, "chosen@0")))
        return 0;
    unsigned long len, len2;
    const u8 *start = (const u8 *)fdt_get_node_property(node, "xumel,initrd-start", &len);
    const u8 *end = (const u8 *)fdt_get_node_property(node, "xumel,initrd-end", &len2);
    if (start && end && len >= 4 && len2 >= 4)
        initrd_region_set_from_dt(fdt32(start + (len / 4 - 1) * 4),
                                  fdt32(end + (len2 / 4 - 1) * 4));
    const char *args = (const char *)fdt_get_node_property(node, "bootargs", &len);
    if (args && len > 0) {
        // At most min(len, COMMAND_LINE_SIZE) bytes with the terminator, and
        // never past the value even when it lacks one.
        unsigned long n = strnlen(args, min<unsigned long>(len, COMMAND_LINE_SIZE) - 1);
        memcpy(boot_command_line, args, n);
        boot_command_line[n] = 0;
    }
    return 1;
}

// Unflattening. Both passes run the same cursor arithmetic; only the
// building pass writes.
struct fdt_unflatten_ctx {
    fdt_view v;
    bool build;
    bool failed; // the blob broke its bounds: nothing is built
    of_node **allnext;
};

static void *fdt_take(unsigned long *mem, unsigned long size, unsigned long align) {
    *mem = ALIGN(*mem, align);
    void *res = (void *)*mem;
    *mem += size;
    return res;
}

// A string value, or the absent marker when it is missing or unterminated.
static const char *fdt_string_value(of_node *np, const char *name) {
    for (of_property *pp = np->properties; pp; pp = pp->next) {
        if (strcmp(pp->name, name))
            continue;
        if (pp->length <= 0 || !memchr(pp->value, 0, pp->length)) {
            printk(KERN_WARNING "Device tree node %s: \"%s\" is not a string\n", np->full_name,
                   name);
            return "<NULL>";
        }
        return (const char *)pp->value;
    }
    return "<NULL>";
}

static unsigned long fdt_unflatten_node(fdt_unflatten_ctx *c, unsigned long mem, unsigned long *p,
                                        of_node *dad, unsigned long fpsize, int depth) {
    const fdt_view &v = c->v;
    u32 tag;
    if (!fdt_token(v, *p, &tag)) {
        fdt_report_truncated(v, *p);
        c->failed = true;
        return mem;
    }
    if (tag != OF_DT_BEGIN_NODE) {
        printk(KERN_ERR "Weird tag at start of node: %x\n", tag);
        return mem;
    }
    if (depth >= FDT_MAX_DEPTH) {
        printk(KERN_ERR "Device tree nodes nested deeper than %d\n", FDT_MAX_DEPTH);
        c->failed = true;
        return mem;
    }
    *p += 4;
    unsigned long namelen;
    const char *pathp = fdt_node_name(v, *p, &namelen);
    if (!pathp) {
        c->failed = true;
        return mem;
    }
    unsigned long l = namelen + 1, allocl = l;
    *p = fdt_align(v, *p + l, 4);
    // fpsize: the full name's length plus its NUL, which children add to.
    bool new_format = *pathp != '/';
    if (new_format) {
        if (fpsize == 0) {
            fpsize = 1;
            allocl = 2;
        } else {
            fpsize += l;
            allocl = fpsize;
        }
    } else {
        fpsize = l; // the name is the whole path
    }

    of_node *np = (of_node *)fdt_take(&mem, sizeof(of_node) + allocl, alignof(of_node));
    if (c->build) {
        memset(np, 0, sizeof(*np));
        np->full_name = (char *)(np + 1);
        if (new_format) {
            char *fn = np->full_name;
            if (dad && dad->parent) {
                strcpy(fn, dad->full_name);
                fn += strlen(fn);
            }
            *fn++ = '/';
            memcpy(fn, pathp, l);
        } else {
            memcpy(np->full_name, pathp, l);
        }
        *c->allnext = np;
        c->allnext = &np->allnext;
        if (dad) {
            if (!dad->next)
                dad->child = np;
            else
                dad->next->sibling = np;
            dad->next = np;
        }
        np->parent = dad;
        np->refcount.counter = 1;
    }

    of_property **prev_pp = &np->properties;
    bool has_name = false;
    for (;;) {
        if (!fdt_token(v, *p, &tag)) {
            fdt_report_truncated(v, *p);
            c->failed = true;
            return mem;
        }
        if (tag == OF_DT_NOP) {
            *p += 4;
            continue;
        }
        if (tag != OF_DT_PROP)
            break;
        fdt_prop pr;
        if (!fdt_read_prop(v, *p + 4, &pr)) {
            c->failed = true;
            return mem;
        }
        const char *pname = fdt_string(v, *p, pr.nameoff);
        if (!pname) {
            printk(KERN_INFO "Can't find property name in list !\n");
            c->failed = true;
            return mem;
        }
        if (!strcmp(pname, "name"))
            has_name = true;
        of_property *pp = (of_property *)fdt_take(&mem, sizeof(of_property), alignof(of_property));
        if (c->build) {
            bool is_phandle = !strcmp(pname, "phandle") || !strcmp(pname, "xumel,phandle");
            bool is_ibm = !strcmp(pname, "ibm,phandle");
            if (pr.len >= 4 && ((is_phandle && !np->phandle) || is_ibm))
                np->phandle = fdt32((const void *)pr.value);
            pp->name = (char *)pname;
            pp->length = (int)pr.len;
            pp->value = (void *)pr.value;
            *prev_pp = pp;
            prev_pp = &pp->next;
        }
        *p = pr.next;
    }

    if (!has_name) {
        // From after the last '/' to the last '@' that follows it.
        long ps = 0, pa = -1;
        for (long i = 0; i < (long)namelen; i++) {
            if (pathp[i] == '@')
                pa = i;
            if (pathp[i] == '/')
                ps = i + 1;
        }
        if (pa < ps)
            pa = (long)namelen;
        unsigned long sz = (unsigned long)(pa - ps) + 1;
        of_property *pp =
            (of_property *)fdt_take(&mem, sizeof(of_property) + sz, alignof(of_property));
        if (c->build) {
            pp->name = (char *)"name";
            pp->length = (int)sz;
            pp->value = pp + 1;
            memcpy(pp->value, pathp + ps, sz - 1);
            ((char *)pp->value)[sz - 1] = 0;
            *prev_pp = pp;
            prev_pp = &pp->next;
        }
    }
    if (c->build) {
        *prev_pp = nullptr;
        np->name = fdt_string_value(np, "name");
        np->type = fdt_string_value(np, "device_type");
    }

    while (tag == OF_DT_BEGIN_NODE) {
        mem = fdt_unflatten_node(c, mem, p, np, fpsize, depth + 1);
        if (c->failed)
            return mem;
        if (!fdt_token(v, *p, &tag)) {
            fdt_report_truncated(v, *p);
            c->failed = true;
            return mem;
        }
    }
    if (tag != OF_DT_END_NODE) {
        printk(KERN_ERR "Weird tag at end of node: %x\n", tag);
        return mem;
    }
    *p += 4;
    return mem;
}

static void fdt_unflatten(const boot_param_header *blob, of_node **head,
                          void *(*alloc)(unsigned long size, unsigned long align)) {
    *head = nullptr;
    if (!blob)
        return;
    fdt_unflatten_ctx c{};
    if (fdt_view_init(blob, &c.v))
        return;

    of_node *scratch = nullptr;
    c.allnext = &scratch;
    unsigned long start = c.v.dt_struct;
    unsigned long size = fdt_unflatten_node(&c, 0, &start, nullptr, 0, 0);
    u32 tag;
    if (!c.failed && !fdt_token(c.v, start, &tag)) {
        fdt_report_truncated(c.v, start);
        c.failed = true;
    }
    if (c.failed) {
        printk(KERN_ERR "Device tree blob malformed: no live tree built\n");
        return;
    }

    size = (size | 3) + 1;
    u8 *mem = (u8 *)alloc(size + 4, alignof(of_node));
    if (!mem) {
        printk(KERN_ERR "Device tree: no memory for the live tree (%lu bytes)\n", size + 4);
        return;
    }
    memset(mem, 0, size);
    u32 marker = FDT_END_MARKER;
    memcpy(mem + size, &marker, 4);

    c.build = true;
    c.allnext = head;
    start = c.v.dt_struct;
    fdt_unflatten_node(&c, (unsigned long)mem, &start, nullptr, 0, 0);
    if (fdt_token(c.v, start, &tag) && tag != OF_DT_END)
        printk(KERN_WARNING "Weird tag at end of tree: %08x\n", tag);
    memcpy(&marker, mem + size, 4);
    if (marker != FDT_END_MARKER)
        printk(KERN_WARNING "End of tree marker overwritten: %08x\n", marker);
    *c.allnext = nullptr;
}

static void *fdt_kzalloc(unsigned long size, unsigned long align) {
    return kzalloc(size, GFP_KERNEL);
}

extern "C" void of_fdt_unflatten_tree(const boot_param_header *blob, of_node **head) {
    fdt_unflatten(blob, head, fdt_kzalloc);
}
EXPORT_KSYM(of_fdt_unflatten_tree);

extern "C" void fdt_unflatten_boot_tree(void) {
    fdt_unflatten(fdt_boot_blob, &of_all_nodes, dt_boot_alloc);
    of_chosen_node = of_find_node_by_path("/chosen");
    if (!of_chosen_node)
        of_chosen_node = of_find_node_by_path("/chosen@0");
}
