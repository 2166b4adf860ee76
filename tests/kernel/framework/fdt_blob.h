// Test helpers for fixture device trees: a builder of small flattened trees
// in either format (full-path names and 8-byte aligned values before
// version 16) with an optional reserve map, a swap of the live tree for one
// unflattened from such a blob, and a swap of the boot blob.
#pragma once

#include <drivers/of/of_internal.h>
#include <xumel/of.h>
#include <xumel/of_fdt.h>
#include <xumel/string.h>

// Layout: header, reserve map (its entries, then the end entry), structure
// block, strings. Nodes and properties are added in tree order; positions
// returned are offsets in the structure block. finish() closes the tree and
// fills the header; set_header and set_struct_word damage it afterwards.
struct fdt_blob {
    static constexpr u32 hdr = 40, rsv = 40; // the reserve map follows the header
    static constexpr u32 max_rsv = 8, max_struct = 3072, max_strings = 512, max_depth = 80;
    alignas(8) u8 blob[hdr + 16 * (max_rsv + 1) + max_struct + max_strings];
    u32 version;
    u32 nrsv;       // reserve-map entries before the end entry
    u32 off_struct; // depends on nrsv
    u32 st_len;     // bytes of structure block written so far
    char strings[max_strings];
    u32 strings_len;
    char path[256]; // old format: the current node's full path
    u32 path_len[max_depth];
    u32 depth;

    static void put32(u8 *p, u32 v) {
        p[0] = v >> 24;
        p[1] = v >> 16;
        p[2] = v >> 8;
        p[3] = v;
    }
    static u32 get32(const u8 *p) { return of_read_cell(p); }

    // Starts an empty blob of the given version.
    void start(u32 v) {
        memset(this, 0, sizeof(*this));
        version = v;
        off_struct = rsv + 16;
    }
    bool old_format() const { return version < 16; }
    u8 *st() { return blob + off_struct; }

    // Adds a reserve-map entry; the structure written so far moves up.
    void reserve(u64 base, u64 size) {
        u8 *e = blob + rsv + 16 * nrsv;
        memmove(e + 32, e + 16, st_len);
        put32(e, base >> 32);
        put32(e + 4, (u32)base);
        put32(e + 8, size >> 32);
        put32(e + 12, (u32)size);
        memset(e + 16, 0, 16);
        nrsv++;
        off_struct += 16;
    }

    // Position of the next token, as an offset in the structure block.
    u32 token(u32 tag) {
        put32(st() + st_len, tag);
        st_len += 4;
        return st_len - 4;
    }
    void bytes(const void *p, u32 len) {
        if (len)
            memcpy(st() + st_len, p, len);
        st_len = (st_len + len + 3) & ~3u;
    }

    u32 begin(const char *unit) {
        u32 at = token(OF_DT_BEGIN_NODE);
        if (old_format()) {
            u32 len = depth ? path_len[depth - 1] : 0;
            if (depth > 1)
                path[len++] = '/';
            if (depth == 0) {
                path[len++] = '/';
            } else {
                strcpy(path + len, unit);
                len += strlen(unit);
            }
            path[len] = 0;
            path_len[depth] = len;
            bytes(path, len + 1);
        } else {
            bytes(unit, strlen(unit) + 1);
        }
        depth++;
        return at;
    }
    void end() {
        token(OF_DT_END_NODE);
        depth--;
    }
    u32 name_offset(const char *name) {
        for (u32 off = 0; off < strings_len; off += strlen(strings + off) + 1)
            if (!strcmp(strings + off, name))
                return off;
        u32 off = strings_len;
        strcpy(strings + off, name);
        strings_len += strlen(name) + 1;
        return off;
    }
    // Writes a property's token, length and name; the value goes next.
    // Returns the position of the token.
    u32 prop_head(const char *name, u32 len) {
        u32 at = token(OF_DT_PROP);
        put32(st() + st_len, len);
        put32(st() + st_len + 4, name_offset(name));
        st_len += 8;
        if (old_format() && len >= 8)
            st_len = (st_len + 7) & ~7u;
        return at;
    }
    u32 prop(const char *name, const void *value, u32 len) {
        u32 at = prop_head(name, len);
        bytes(value, len);
        return at;
    }
    u32 prop_empty(const char *name) { return prop(name, nullptr, 0); }
    u32 prop_str(const char *name, const char *s) { return prop(name, s, strlen(s) + 1); }
    u32 prop_u32(const char *name, u32 v) { return prop_cells(name, &v, 1); }
    u32 prop_cells(const char *name, const u32 *cells, u32 n) {
        u32 at = prop_head(name, 4 * n);
        for (u32 i = 0; i < n; i++, st_len += 4)
            put32(st() + st_len, cells[i]);
        return at;
    }

    boot_param_header *header() { return (boot_param_header *)blob; }
    u32 strings_off() const { return off_struct + st_len; }

    // Closes the tree with an end token and fills in the header.
    boot_param_header *finish() {
        token(OF_DT_END);
        memcpy(blob + strings_off(), strings, strings_len);
        u8 *h = blob;
        put32(h + 0, OF_DT_HEADER);
        put32(h + 4, strings_off() + strings_len);
        put32(h + 8, off_struct);
        put32(h + 12, strings_off());
        put32(h + 16, rsv);
        put32(h + 20, version);
        put32(h + 24, old_format() ? 1 : 16);
        put32(h + 28, 0);
        put32(h + 32, strings_len);
        put32(h + 36, st_len);
        return header();
    }

    // Header words by byte offset, for damaging a finished blob.
    void set_header(u32 off, u32 v) { put32(blob + off, v); }
    void set_struct_word(u32 off, u32 v) { put32(st() + off, v); }
};

// While it lives, the live tree is the one unflattened from a blob, with no
// chosen node; the board's tree comes back after.
struct live_tree_swap {
    of_node *all, *chosen;
    explicit live_tree_swap(const boot_param_header *blob)
        : all(of_all_nodes), chosen(of_chosen_node) {
        of_node *head = nullptr;
        of_fdt_unflatten_tree(blob, &head);
        of_all_nodes = head;
        of_chosen_node = nullptr;
    }
    ~live_tree_swap() {
        of_all_nodes = all;
        of_chosen_node = chosen;
    }
    live_tree_swap(const live_tree_swap &) = delete;
    live_tree_swap &operator=(const live_tree_swap &) = delete;
};

// While it lives, the boot blob is another one.
struct boot_blob_swap {
    boot_param_header *saved;
    explicit boot_blob_swap(boot_param_header *blob) : saved(fdt_boot_blob) {
        fdt_boot_blob = blob;
    }
    ~boot_blob_swap() { fdt_boot_blob = saved; }
    boot_blob_swap(const boot_blob_swap &) = delete;
    boot_blob_swap &operator=(const boot_blob_swap &) = delete;
};
