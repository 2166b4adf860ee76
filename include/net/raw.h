// IPv4 raw sockets (net/ipv4/raw.cpp): the socket record with its ICMP
// filter, the table of sockets by protocol, and its /proc iterator.
#pragma once

#include <net/ip.h>
#include <xumel/list.h>
#include <xumel/seq_file_net.h>
#include <xumel/spinlock.h>

struct inode;
struct file;

// Socket options of level 255.
#define SOL_RAW 255
#define ICMP_FILTER 1

#define RAW_CHAINS 256

// Sockets chained by protocol number (mod 256), newest first.
struct raw_table {
    rwlock_t lock; // writers with softirqs off
    hlist_head chains[RAW_CHAINS];
};

struct raw_sock {
    inet_sock inet;
    u32 icmp_filter; // protocol 1: bit t drops received type t (t < 32)
};
static inline raw_sock *raw_sk(const sock *sk) { return (raw_sock *)sk; }

// The state of a /proc walk over a table.
struct raw_proc_iter {
    net_seq_private p;
    int chain;
    raw_table *table;
};

extern "C" {
extern proto raw_proto;
extern raw_table raw_v4_table;

void raw_hash_sk(sock *sk);
void raw_unhash_sk(sock *sk);
int raw_seq_open(inode *ino, file *f, raw_table *table, const seq_iter_ops *ops);
void *raw_seq_start(seq_file *seq, loff_t *pos);
void *raw_seq_next(seq_file *seq, void *v, loff_t *pos);
void raw_seq_stop(seq_file *seq, void *v);
}
