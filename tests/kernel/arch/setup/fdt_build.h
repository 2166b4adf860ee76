// Test helpers for the set-up suites: a small flattened-tree builder for
// fixtures, a swap of the live tree for one built from such a fixture, and
// the log text written since a mark.
#pragma once

#include <xumel/lmb.h>
#include <xumel/of.h>
#include <xumel/of_fdt.h>
#include <xumel/printk.h>
#include <xumel/string.h>

// Local to each test file: other test directories have helpers of their own.
namespace {

// Builds a version-17 blob in a fixed buffer: header, reserve map, the
// structure block, then the strings. Nodes and properties are added in
// tree order; finish() closes the tree and fills the header.
struct fdt_build {
    static constexpr u32 max_struct = 3072, max_strings = 512, max_rsv = 8;
    u8 blob[40 + 16 * (max_rsv + 1) + max_struct + max_strings] __aligned(8);
    u32 rsv[max_rsv][4];
    u32 nrsv;
    u32 structure[max_struct / 4];
    u32 words;
    char strings[max_strings];
    u32 strings_len;

    void begin(const char *name) {
        structure[words++] = OF_DT_BEGIN_NODE;
        put_bytes(name, strlen(name) + 1);
    }
    void end() { structure[words++] = OF_DT_END_NODE; }
    void prop(const char *name, const void *value, u32 len) {
        structure[words++] = OF_DT_PROP;
        structure[words++] = len;
        structure[words++] = string_offset(name);
        put_bytes(value, len);
    }
    void prop_str(const char *name, const char *s) { prop(name, s, strlen(s) + 1); }
    void prop_u32(const char *name, u32 v) { prop(name, &v, 4); }
    void prop_cells(const char *name, const u32 *cells, u32 n) { prop(name, cells, 4 * n); }
    void prop_empty(const char *name) { prop(name, nullptr, 0); }
    void reserve(u64 base, u64 size) {
        rsv[nrsv][0] = base >> 32;
        rsv[nrsv][1] = (u32)base;
        rsv[nrsv][2] = size >> 32;
        rsv[nrsv][3] = (u32)size;
        nrsv++;
    }

    boot_param_header *finish() {
        structure[words++] = OF_DT_END;
        boot_param_header *h = (boot_param_header *)blob;
        u32 off_rsv = 40, rsv_len = 16 * (nrsv + 1);
        u32 off_struct = off_rsv + rsv_len, struct_len = words * 4;
        u32 off_strings = off_struct + struct_len;
        memset(blob, 0, sizeof(blob));
        memcpy(blob + off_rsv, rsv, 16 * nrsv);
        memcpy(blob + off_struct, structure, struct_len);
        memcpy(blob + off_strings, strings, strings_len);
        *h = {
            .magic = OF_DT_HEADER,
            .totalsize = off_strings + strings_len,
            .off_dt_struct = off_struct,
            .off_dt_strings = off_strings,
            .off_mem_rsvmap = off_rsv,
            .version = 17,
            .last_comp_version = 16,
            .boot_cpuid_phys = 0,
            .dt_strings_size = strings_len,
            .dt_struct_size = struct_len,
        };
        return h;
    }

private:
    void put_bytes(const void *p, u32 len) {
        u8 *dst = (u8 *)&structure[words];
        memset(dst, 0, (len + 3) & ~3u);
        if (len)
            memcpy(dst, p, len);
        words += (len + 3) / 4;
    }
    u32 string_offset(const char *name) {
        for (u32 off = 0; off < strings_len; off += strlen(strings + off) + 1)
            if (!strcmp(strings + off, name))
                return off;
        u32 off = strings_len;
        strcpy(strings + off, name);
        strings_len += strlen(name) + 1;
        return off;
    }
};

// While it lives, the live tree is the one unflattened from blob (with no
// chosen node unless the blob has one); the board's tree comes back after.
struct fixture_tree_swap {
    of_node *all, *chosen;
    boot_param_header *saved_blob;
    explicit fixture_tree_swap(boot_param_header *blob)
        : all(of_all_nodes), chosen(of_chosen_node), saved_blob(fdt_boot_blob) {
        fdt_boot_blob = blob;
        fdt_unflatten_boot_tree();
        fdt_boot_blob = saved_blob;
    }
    ~fixture_tree_swap() {
        of_all_nodes = all;
        of_chosen_node = chosen;
    }
};

// The whole memory-block state, put back when the guard ends.
struct lmb_state_guard {
    static lmb_state saved;
    lmb_state_guard() { saved = lmb; }
    ~lmb_state_guard() { lmb = saved; }
};
inline lmb_state lmb_state_guard::saved;

static inline u32 log_mark(void) { return log_end; }

// The text logged since mark (its newest bytes when longer than buf).
static inline const char *log_since(u32 mark, char *buf, size_t size) {
    u32 end = log_end;
    u32 n = end - mark;
    if (n > log_buf_len)
        n = log_buf_len;
    if (n > size - 1)
        n = size - 1;
    for (u32 i = 0; i < n; i++)
        buf[i] = log_buf[(end - n + i) & (log_buf_len - 1)];
    buf[n] = '\0';
    return buf;
}

// Whether the log ring still holds text, however old.
static inline bool log_holds(const char *text) {
    u32 end = log_end, len = strlen(text);
    u32 start = end > log_buf_len ? end - log_buf_len : 0;
    for (u32 i = start; i + len <= end; i++) {
        u32 j = 0;
        while (j < len && log_buf[(i + j) & (log_buf_len - 1)] == text[j])
            j++;
        if (j == len)
            return true;
    }
    return false;
}

static inline int count_substr(const char *s, const char *needle) {
    int n = 0;
    size_t len = strlen(needle);
    for (const char *p = s; (p = strstr(p, needle)); p += len)
        n++;
    return n;
}

} // namespace
