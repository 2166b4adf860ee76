// Sequential files of a network namespace's /proc/net: the opener's
// namespace is counted for as long as the file is open
// (fs/proc/proc_net.cpp).
#pragma once

#include <xumel/seq_file.h>

struct net_namespace;
struct inode;
struct file;

// The first word of every per-namespace iterator's private record.
struct net_seq_private {
    net_namespace *net;
};

extern "C" {
// 0, -ENXIO for a dying namespace, or -ENOMEM.
int seq_open_net(inode *ino, file *f, const seq_iter_ops *ops, int size);
int single_open_net(inode *ino, file *f, int (*show)(seq_file *, void *));
int seq_release_net(inode *ino, file *f);
int single_release_net(inode *ino, file *f);
}

// The namespace of a file opened with seq_open_net ...
static inline net_namespace *seq_file_net(seq_file *seq) {
    return ((net_seq_private *)seq->private_data)->net;
}
// ... and with single_open_net.
static inline net_namespace *seq_file_single_net(seq_file *seq) {
    return (net_namespace *)seq->private_data;
}
