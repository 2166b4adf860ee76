// Disk blocks held in pages.
//
// Least form until the buffer cache exists: no page carries buffers, so a
// page is dirtied as a buffer-less one and has none to free or drop.
#include <xumel/buffer_head.h>
#include <xumel/export.h>
#include <xumel/pagemap.h>

extern "C" int __set_page_dirty_buffers(page *p) { return __set_page_dirty_nobuffers(p); }
EXPORT_KSYM(__set_page_dirty_buffers);

extern "C" int try_to_free_buffers(page *p) { return !page_has_private(p); }
EXPORT_KSYM(try_to_free_buffers);

extern "C" void block_invalidatepage(page *p, unsigned long offset) {}
EXPORT_KSYM(block_invalidatepage);

// No buffer heads: never over their limit.
extern "C" {
int bh_limit_exceeded;
}
