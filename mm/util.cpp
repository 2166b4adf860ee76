// Memory utilities shared by the whole system: duplicating strings into
// general-allocator memory.
#include <xumel/types.h>
#include <xumel/slab.h>
#include <xumel/string.h>

extern "C" char *kstrndup(const char *s, size_t max, gfp_t gfp) {
    if (!s)
        return nullptr;
    size_t len = strnlen(s, max);
    char *buf = (char *)kmalloc_for_caller(len + 1, gfp, (unsigned long)__builtin_return_address(0));
    if (buf) {
        memcpy(buf, s, len);
        buf[len] = '\0';
    }
    return buf;
}

extern "C" char *kstrdup(const char *s, gfp_t gfp) {
    if (!s)
        return nullptr;
    size_t len = strlen(s) + 1;
    char *buf = (char *)kmalloc_for_caller(len, gfp, (unsigned long)__builtin_return_address(0));
    if (buf)
        memcpy(buf, s, len);
    return buf;
}
