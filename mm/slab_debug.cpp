// Checks on debug slabs: the slab and free-list checks run on every slow
// allocation and free of a slab whose cache has debug flags, their reports
// and their repairs. Damage is reported, repaired where it can be, and an
// object whose free fails its checks stays allocated.
//
// The fill patterns, red zones, tracking records and tracing are not
// built yet: caches with those flags get the slot layout and the sanity
// checks only.
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/stdarg.h>

#include "slab_internal.h"

static void slab_bug(kmem_cache *s, const char *fmt, ...) {
    char buf[100];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    printk(KERN_ERR "========================================"
                    "=====================================\n");
    printk(KERN_ERR "BUG %s: %s\n", s->name, buf);
    printk(KERN_ERR "----------------------------------------"
                    "-------------------------------------\n\n");
}

static void slab_fix(kmem_cache *s, const char *fmt, ...) {
    char buf[100];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    printk(KERN_ERR "FIX %s: %s\n", s->name, buf);
}

static void slab_line(page *p) {
    printk(KERN_ERR "INFO: Slab 0x%p objects=%u used=%u fp=0x%p flags=0x%04lx\n", p,
           slab_objects(p), slab_inuse(p), slab_freelist(p), p->flags);
}

static void slab_report(kmem_cache *s, page *p, const char *fmt, ...) {
    char buf[100];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    slab_bug(s, "%s", buf);
    slab_line(p);
    dump_stack();
}

static void object_report(kmem_cache *s, page *p, void *object, const char *text) {
    slab_bug(s, "%s", text);
    slab_line(p);
    char *base = (char *)slab_address(p);
    printk(KERN_ERR "INFO: Object 0x%p @offset=%tu fp=0x%p\n\n", object,
           (char *)object - base, get_freepointer(s, object));
    dump_stack();
}

static int slab_check(kmem_cache *s, page *p) {
    BUG_ON(!irqs_disabled());
    if (!PageSlab(p)) {
        slab_report(s, p, "Not a valid slab page");
        return 0;
    }
    unsigned maxobj = slab_block_size(p) / s->slab_size;
    if (slab_objects(p) > maxobj) {
        slab_report(s, p, "objects %u > max %u", slab_objects(p), maxobj);
        return 0;
    }
    if (slab_inuse(p) > slab_objects(p)) {
        slab_report(s, p, "inuse %u > max %u", slab_inuse(p), slab_objects(p));
        return 0;
    }
    return 1;
}

// A free object's free pointer must end the chain or name a slot.
static int free_object_check(kmem_cache *s, page *p, void *object) {
    void *fp = get_freepointer(s, object);
    if (fp && !slab_valid_pointer(s, p, fp)) {
        object_report(s, p, object, "Freepointer corrupt");
        set_freepointer(s, object, nullptr);
        return 0;
    }
    return 1;
}

// Whether search is on the slab's free list; the walk repairs the chain
// and the counters it finds wrong.
static int freelist_walk(kmem_cache *s, page *p, void *search) {
    void *fp = slab_freelist(p), *object = nullptr;
    unsigned nr = 0;
    while (fp && nr <= slab_objects(p)) {
        if (fp == search)
            return 1;
        if (!slab_valid_pointer(s, p, fp)) {
            if (object) {
                object_report(s, p, object, "Freechain corrupt");
                set_freepointer(s, object, nullptr);
                break;
            }
            slab_report(s, p, "Freepointer corrupt");
            slab_set_freelist(p, nullptr);
            slab_set_inuse(p, slab_objects(p));
            slab_fix(s, "Freelist cleared");
            return 0;
        }
        object = fp;
        fp = get_freepointer(s, object);
        nr++;
    }
    unsigned max = min(slab_block_size(p) / s->slab_size, (unsigned long)65535);
    if (slab_objects(p) != max) {
        slab_report(s, p, "Wrong number of objects. Found %d but should be %d", slab_objects(p),
                    max);
        slab_set_objects(p, max);
        slab_fix(s, "Number of objects adjusted.");
    }
    if (slab_inuse(p) != slab_objects(p) - nr) {
        slab_report(s, p, "Wrong object count. Counter is %d but counted were %d",
                    slab_inuse(p), slab_objects(p) - nr);
        slab_set_inuse(p, slab_objects(p) - nr);
        slab_fix(s, "Object count adjusted.");
    }
    return search == nullptr;
}

extern "C" int alloc_debug_checks(kmem_cache *s, page *p, void *object, unsigned long caller) {
    if (!slab_check(s, p))
        goto bad;
    if (!freelist_walk(s, p, object)) {
        object_report(s, p, object, "Object already allocated");
        goto bad;
    }
    if (!slab_valid_pointer(s, p, object)) {
        object_report(s, p, object, "Freelist Pointer check fails");
        goto bad;
    }
    if (!free_object_check(s, p, object))
        goto bad;
    return 1;
bad:
    if (PageSlab(p)) {
        slab_fix(s, "Marking all objects used");
        slab_set_inuse(p, slab_objects(p));
        slab_set_freelist(p, nullptr);
    }
    return 0;
}

extern "C" int free_debug_checks(kmem_cache *s, page *p, void *object, unsigned long caller) {
    if (!slab_check(s, p))
        goto fail;
    if (!slab_valid_pointer(s, p, object)) {
        slab_report(s, p, "Invalid object pointer 0x%p", object);
        goto fail;
    }
    if (freelist_walk(s, p, object)) {
        object_report(s, p, object, "Object already free");
        goto fail;
    }
    if (slab_cache(p) != s) {
        if (!PageSlab(p)) {
            slab_report(s, p, "Attempt to free object(0x%p) outside of slab", object);
        } else if (!slab_cache(p)) {
            printk(KERN_ERR "SLUB <none>: no slab for object 0x%p.\n", object);
            dump_stack();
        } else {
            object_report(s, p, object, "page slab pointer corrupt.");
        }
        goto fail;
    }
    if (!slab_frozen(p) && !slab_freelist(p) && (s->flags & CACHE_STORE_USER)) {
        spin_guard g(&s->node.list_lock);
        list_del(&p->lru);
    }
    return 1;
fail:
    slab_fix(s, "Object at 0x%p not freed", object);
    return 0;
}

// Nothing to check in a freed slab until the slots carry patterns.
extern "C" void slab_free_checks(kmem_cache *s, page *p) {}

extern "C" void slab_objects_report(kmem_cache *s, page *p, const char *text) {
    slab_report(s, p, "%s", text);
    char *base = (char *)slab_address(p);
    // Marks on the stack: slabs with more slots only report their count.
    unsigned long used[1024 / BITS_PER_LONG] = {};
    if (slab_objects(p) > 1024) {
        printk(KERN_ERR "INFO: %u of %u objects in use\n", slab_inuse(p), slab_objects(p));
        return;
    }
    slab_lock(p);
    for (void *fp = slab_freelist(p); fp && slab_valid_pointer(s, p, fp);
         fp = get_freepointer(s, fp))
        __set_bit(((char *)fp - base) / s->slab_size, used);
    for (unsigned i = 0; i < slab_objects(p); i++) {
        if (!test_bit(i, used))
            printk(KERN_ERR "INFO: Object 0x%p @offset=%tu\n", base + i * s->slab_size,
                   (ptrdiff_t)i * s->slab_size);
    }
    slab_unlock(p);
}
