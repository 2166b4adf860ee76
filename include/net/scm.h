// Socket control messages: descriptor and identity passing on send, the
// delivery of descriptors and any control message on receive
// (net/core/scm.cpp).
#pragma once

#include <net/sock.h>
#include <xumel/list.h>
#include <xumel/types.h>

struct file;
struct pid;
struct cred;

#define SCM_MAX_FD 253

struct scm_file_list {
    list_head list;
    short count;
    short max;
    file *fp[SCM_MAX_FD];
};

struct scm_record {
    pid *pid;
    const cred *cred;
    scm_file_list *fp;
    ucred creds;
};

extern "C" {
int __scm_send(socket *sock, msghdr *msg, scm_record *scm);
int put_cmsg(msghdr *msg, int level, int type, int len, void *data);
void scm_detach_fds(msghdr *msg, scm_record *scm);
void __scm_destroy(scm_record *scm);
scm_file_list *scm_fp_dup(scm_file_list *fpl);
}
