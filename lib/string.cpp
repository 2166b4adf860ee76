// Memory and string primitives. The compiler emits calls to memcpy, memmove
// and memset on its own, so none of these may call back into the compiler's
// idea of them: the loops are written out by hand.
#include <xumel/ctype.h>
#include <xumel/string.h>
#include <xumel/export.h>

static inline bool word_aligned(const void *a, const void *b) {
    return !(((uintptr_t)a | (uintptr_t)b) & (sizeof(u32) - 1));
}

// memcpy and memset are the architecture's (arch/powerpc/lib/mem_32.S).

extern "C" void *memmove(void *dst, const void *src, size_t n) {
    u8 *d = (u8 *)dst;
    const u8 *s = (const u8 *)src;
    if (d <= s || d >= s + n)
        return memcpy(dst, src, n);
    // The destination starts inside the source: copy from the top down.
    d += n;
    s += n;
    if (word_aligned(d, s)) {
        for (; n >= sizeof(u32); n -= sizeof(u32)) {
            d -= sizeof(u32);
            s -= sizeof(u32);
            *(u32 *)d = *(const u32 *)s;
        }
    }
    while (n--)
        *--d = *--s;
    return dst;
}

extern "C" int memcmp(const void *a, const void *b, size_t n) {
    const u8 *x = (const u8 *)a, *y = (const u8 *)b;
    for (; n; n--, x++, y++) {
        if (*x != *y)
            return *x < *y ? -1 : 1;
    }
    return 0;
}

extern "C" void *memchr(const void *s, int c, size_t n) {
    const u8 *p = (const u8 *)s;
    for (; n; n--, p++) {
        if (*p == (u8)c)
            return (void *)p;
    }
    return nullptr;
}

// Like memchr, but a miss gives the end of the area rather than null.
extern "C" void *memscan(void *s, int c, size_t n) {
    u8 *p = (u8 *)s;
    for (; n && *p != (u8)c; n--)
        p++;
    return p;
}
EXPORT_KSYM(memscan);

extern "C" size_t strlen(const char *s) {
    const char *p = s;
    while (*p)
        p++;
    return p - s;
}

extern "C" size_t strnlen(const char *s, size_t max) {
    size_t n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

extern "C" int strcmp(const char *a, const char *b) {
    for (;; a++, b++) {
        u8 x = *a, y = *b;
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            return 0;
    }
}

extern "C" int strncmp(const char *a, const char *b, size_t n) {
    for (; n; n--, a++, b++) {
        u8 x = *a, y = *b;
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            break;
    }
    return 0;
}

extern "C" int strncasecmp(const char *a, const char *b, size_t n) {
    for (; n; n--, a++, b++) {
        int x = tolower((u8)*a), y = tolower((u8)*b);
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            break;
    }
    return 0;
}

extern "C" int strcasecmp(const char *a, const char *b) { return strncasecmp(a, b, (size_t)-1); }

// The older name of strncasecmp.
extern "C" int strnicmp(const char *a, const char *b, size_t n) { return strncasecmp(a, b, n); }

extern "C" char *strcpy(char *dst, const char *src) {
    char *d = dst;
    while ((*d++ = *src++))
        ;
    return dst;
}

// Copies at most n bytes and pads the rest of the n with zero bytes; the
// result is unterminated when the source has n or more characters.
extern "C" char *strncpy(char *dst, const char *src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i]; i++)
        dst[i] = src[i];
    for (; i < n; i++)
        dst[i] = '\0';
    return dst;
}

// Returns the source length, so a result of size or more means the copy was cut.
extern "C" size_t strlcpy(char *dst, const char *src, size_t size) {
    size_t len = strlen(src);
    if (size) {
        size_t n = len < size ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

extern "C" char *strcat(char *dst, const char *src) {
    strcpy(dst + strlen(dst), src);
    return dst;
}

extern "C" char *strncat(char *dst, const char *src, size_t n) {
    char *d = dst + strlen(dst);
    while (n-- && *src)
        *d++ = *src++;
    *d = '\0';
    return dst;
}
EXPORT_KSYM(strncat);

// Returns the length the joined text would have. A destination that holds no
// terminator within size is left alone.
extern "C" size_t strlcat(char *dst, const char *src, size_t size) {
    size_t dlen = strnlen(dst, size);
    size_t slen = strlen(src);
    if (dlen == size)
        return size + slen;
    size_t n = slen < size - dlen ? slen : size - dlen - 1;
    memcpy(dst + dlen, src, n);
    dst[dlen + n] = '\0';
    return dlen + slen;
}

extern "C" char *strchr(const char *s, int c) {
    for (;; s++) {
        if (*s == (char)c)
            return (char *)s;
        if (!*s)
            return nullptr;
    }
}

extern "C" char *strrchr(const char *s, int c) {
    const char *last = nullptr;
    for (;; s++) {
        if (*s == (char)c)
            last = s;
        if (!*s)
            return (char *)last;
    }
}

// strchr over at most the first n characters.
extern "C" char *strnchr(const char *s, size_t n, int c) {
    for (; n && *s; n--, s++) {
        if (*s == (char)c)
            return (char *)s;
    }
    return nullptr;
}

extern "C" char *strstr(const char *hay, const char *needle) {
    size_t n = strlen(needle);
    if (!n)
        return (char *)hay;
    for (size_t h = strlen(hay); h >= n; h--, hay++) {
        if (!memcmp(hay, needle, n))
            return (char *)hay;
    }
    return nullptr;
}

extern "C" size_t strspn(const char *s, const char *accept) {
    size_t n = 0;
    while (s[n] && strchr(accept, s[n]))
        n++;
    return n;
}
EXPORT_KSYM(strspn);

extern "C" size_t strcspn(const char *s, const char *reject) {
    size_t n = 0;
    while (s[n] && !strchr(reject, s[n]))
        n++;
    return n;
}

extern "C" char *strpbrk(const char *s, const char *accept) {
    s += strcspn(s, accept);
    return *s ? (char *)s : nullptr;
}
EXPORT_KSYM(strpbrk);

// Cuts the next token off *s at the first delimiter, which is overwritten
// with a terminator; *s moves past it, or becomes null after the last token.
extern "C" char *strsep(char **s, const char *delim) {
    char *tok = *s;
    if (!tok)
        return nullptr;
    char *end = tok + strcspn(tok, delim);
    if (*end) {
        *end = '\0';
        *s = end + 1;
    } else {
        *s = nullptr;
    }
    return tok;
}

extern "C" char *skip_spaces(const char *s) {
    while (isspace((u8)*s))
        s++;
    return (char *)s;
}

// Drops trailing white space in place and returns the text after the
// leading white space.
extern "C" char *strim(char *s) {
    size_t n = strlen(s);
    while (n && isspace((u8)s[n - 1]))
        n--;
    s[n] = '\0';
    return skip_spaces(s);
}
EXPORT_KSYM(strim);

// The older name of strim.
extern "C" char *strstrip(char *s) { return strim(s); }

// Equality of two texts written to or read from attribute files: one
// trailing newline on either side does not count.
extern "C" bool sysfs_streq(const char *s1, const char *s2) {
    while (*s1 && *s1 == *s2) {
        s1++;
        s2++;
    }
    if (*s1 == *s2)
        return true;
    if (!*s1 && *s2 == '\n' && !s2[1])
        return true;
    if (*s1 == '\n' && !s1[1] && !*s2)
        return true;
    return false;
}
