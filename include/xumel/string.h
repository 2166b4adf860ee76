// Memory and string primitives (lib/string.cpp). The compiler also emits
// calls to memcpy, memmove and memset, so they keep their C names.
#pragma once

#include <xumel/types.h>

extern "C" {
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
void *memscan(void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t n);
int strnicmp(const char *a, const char *b, size_t n);
char *strcpy(char *dst, const char *src);
char *strncpy(char *dst, const char *src, size_t n);
size_t strlcpy(char *dst, const char *src, size_t size);
char *strcat(char *dst, const char *src);
char *strncat(char *dst, const char *src, size_t n);
size_t strlcat(char *dst, const char *src, size_t size);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strnchr(const char *s, size_t n, int c);
char *strstr(const char *hay, const char *needle);
char *strpbrk(const char *s, const char *accept);
char *strsep(char **s, const char *delim);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strim(char *s);
char *strstrip(char *s);
char *skip_spaces(const char *s);
// A copy of at most max characters in general-allocator memory (mm/util.cpp).
char *kstrndup(const char *s, size_t max, gfp_t gfp);
char *kstrdup(const char *s, gfp_t gfp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
// Copies from user memory into a new block: the block or an error value
// (-ENOMEM, -EFAULT; -EINVAL for a string longer than n with its NUL).
void *memdup_user(const void *src, size_t len);
char *strndup_user(const char *s, long n);
bool sysfs_streq(const char *s1, const char *s2);
}
