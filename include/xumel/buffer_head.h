// Disk blocks held in pages (fs/buffer.cpp).
#pragma once

struct page;

extern "C" {
// The default set-dirty operation of mappings whose pages may carry buffers.
int __set_page_dirty_buffers(page *p);
// 1 when the page's buffers were freed (none busy or dirty).
int try_to_free_buffers(page *p);
// Drops the page's buffers from offset on.
void block_invalidatepage(page *p, unsigned long offset);
}
