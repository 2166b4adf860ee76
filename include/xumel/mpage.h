// Multi-page I/O (fs/mpage.cpp): pages whose blocks lie in order on disk
// read and written in bios shared with their neighbours; any other page
// goes through its buffer heads.
#pragma once

#include <xumel/buffer_head.h>

struct address_space;
struct list_head;
struct page;
struct writeback_request;

extern "C" {
// Reads one locked page; 0.
int mpage_readpage(page *p, get_block_t *get_block);
// Reads a read-ahead batch of pages not yet in the page cache, linked
// through their lru field; 0.
int mpage_readpages(address_space *mapping, list_head *pages, unsigned nr_pages,
                    get_block_t *get_block);
// Writes the mapping's dirty pages; without get_block, generic_writepages.
int mpage_writepages(address_space *mapping, writeback_request *wbc, get_block_t *get_block);
// Writes one locked dirty page: 0, -EAGAIN when the caller must write it
// another way, or an error.
int mpage_writepage(page *p, get_block_t *get_block, writeback_request *wbc);
}
