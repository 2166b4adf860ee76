// The name copy from user memory and its free in line, for the calls that
// take a name on every call (the walks of a user's path, the open, exec):
// the names cache's slot taken and given back with no call
// (fs/namei.cpp has the out-of-line getname and putname).
#pragma once

#include <asm/uaccess.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/namei.h>
#include <xumel/sched.h>
#include <xumel/slab_fast.h>

// getname_in_line's copy for an address limit other than the two usual
// ones, or a kernel name near the top (fs/namei.cpp): the bound it copies
// within in *lenp.
extern "C" long getname_copy_bounded(char *tmp, const char *filename, unsigned long *lenp);

// getname's body, in line in the walks of a user's path, the open and exec.
// ERR_FIRST: the error is made before the buffer is freed, so that no test
// of the copy's result is kept in a condition field across the free; for
// callers whose frame would save the condition register for it alone.
template <bool ERR_FIRST = false>
static __always_inline char *getname_in_line(const char *filename) {
    char *tmp = (char *)kmem_cache_alloc_fast(names_cachep, GFP_KERNEL);
    if (!tmp)
        return (char *)ERR_PTR(-ENOMEM);
    // The bounds strncpy_from_user would test, made once: a user task's
    // name below the user limit, a kernel caller's anywhere a whole buffer
    // fits under the top; any other through getname_copy_bounded.
    const unsigned long a = (unsigned long)filename, limit = current->thread.addr_limit;
    unsigned long len = PATH_MAX;
    long retval;
    if (likely(limit == USER_ADDR_LIMIT)) {
        // The top made once, for the refusal and for the room below it
        // (the compiler would compare with the limit, another constant).
        unsigned long top = USER_ADDR_LIMIT + 1;
        asm("" : "+r"(top));
        if (a >= top) {
            kmem_cache_free(names_cachep, tmp);
            return (char *)ERR_PTR(-EFAULT);
        }
        if (top - a < len)
            len = top - a;
        retval = __strncpy_from_user(tmp, filename, (long)len);
    } else if (likely(limit == KERNEL_ADDR_LIMIT && a <= KERNEL_ADDR_LIMIT - (PATH_MAX - 1))) {
        retval = __strncpy_from_user(tmp, filename, (long)len);
    } else {
        // Its own bound's word, which the call always stores: len stays in
        // a register on the other ways.
        unsigned long bound;
        retval = getname_copy_bounded(tmp, filename, &bound);
        len = bound;
    }
    if (retval > 0 && (unsigned long)retval < len)
        return tmp;
    if (ERR_FIRST) {
        long err = retval < 0 ? retval : retval == 0 ? -ENOENT : -ENAMETOOLONG;
        kmem_cache_free(names_cachep, tmp);
        return (char *)ERR_PTR(err);
    }
    kmem_cache_free(names_cachep, tmp);
    if (retval < 0)
        return (char *)ERR_PTR(retval);
    return (char *)ERR_PTR(retval == 0 ? -ENOENT : -ENAMETOOLONG);
}

// putname in line, the buffer back on its cache's slot.
static inline void putname_in_line(const char *name) {
    kmem_cache_free_fast(names_cachep, (void *)name);
}
