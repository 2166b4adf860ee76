// What the connection-tracking files share.
#pragma once

#include <net/netfilter/nf_conntrack.h>

// The bucket of a tuple in a table of size chains.
u32 nf_ct_tuple_bucket(const nf_ct_tuple *tuple, unsigned size, u32 seed);
// Bucket count and limit for pages of memory, or for a given bucket count.
void nf_ct_size_table(unsigned long pages, unsigned given, unsigned *buckets, int *max);
