// The I/O scheduler framework (block/elevator.cpp): scheduler types with
// their operation table, a queue's instance of one, the merge search with
// its back-merge hash, insertion and dispatch sorting.
#pragma once

#include <xumel/blkdev.h>
#include <xumel/kobject.h>
#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/sysfs.h>

struct io_context;
struct module;
struct elv_instance;

// Merge answers.
enum : int { ELV_MERGE_NONE = 0, ELV_MERGE_FRONT = 1, ELV_MERGE_BACK = 2 };
// Insertion positions.
enum : int { ELV_POS_FRONT = 1, ELV_POS_BACK = 2, ELV_POS_SORT = 3, ELV_POS_REQUEUE = 4 };
// may_queue answers.
enum : int { ELV_ALLOC_MAY = 0, ELV_ALLOC_NO = 1, ELV_ALLOC_MUST = 2 };

// 18 slots in this order; a null slot takes the default behaviour.
struct elv_ops {
    int (*merge)(blkdev_queue *q, request **rqp, bio *b);
    void (*merged)(blkdev_queue *q, request *rq, int kind);
    void (*merge_req)(blkdev_queue *q, request *rq, request *next);
    int (*allow_merge)(blkdev_queue *q, request *rq, bio *b);
    int (*dispatch)(blkdev_queue *q, int force);
    void (*add_req)(blkdev_queue *q, request *rq);
    void (*activate)(blkdev_queue *q, request *rq);
    void (*deactivate)(blkdev_queue *q, request *rq);
    int (*queue_empty)(blkdev_queue *q);
    void (*completed)(blkdev_queue *q, request *rq);
    request *(*former)(blkdev_queue *q, request *rq);
    request *(*latter)(blkdev_queue *q, request *rq);
    int (*set_req)(blkdev_queue *q, request *rq, gfp_t gfp);
    void (*put_req)(request *rq);
    int (*may_queue)(blkdev_queue *q, u32 rw);
    void *(*init)(blkdev_queue *q);
    void (*exit)(elv_instance *e);
    void (*trim)(io_context *ioc);
};

// A tunable of the "iosched" directory.
struct elv_tunable {
    sysfs_attribute attr;
    ssize_t (*show)(elv_instance *e, char *page);
    ssize_t (*store)(elv_instance *e, const char *page, size_t count);
};

#define ELV_NAME_MAX 16

struct iosched_type {
    list_head list;
    elv_ops ops;
    elv_tunable *elevator_attrs; // ends with a null name; may be null
    char elevator_name[ELV_NAME_MAX];
    module *elevator_owner;
};

#define ELV_HASH_SHIFT 6
#define ELV_HASH_ENTRIES (1 << ELV_HASH_SHIFT)

struct elv_instance {
    const elv_ops *ops; // null after shutdown
    void *elevator_data;
    kobject kobj;
    iosched_type *elevator_type;
    mutex sysfs_lock;
    hlist_head *hash;
};

static inline u64 rq_hash_key(const request *rq) { return rq_end_sector(rq); }

extern "C" {
extern char elv_chosen_name[ELV_NAME_MAX];

void elv_register(iosched_type *e);
void elv_unregister(iosched_type *e);
int elevator_init(blkdev_queue *q, const char *name);
void elevator_exit(elv_instance *e);

void elv_insert(blkdev_queue *q, request *rq, int where);
void __elv_add_request(blkdev_queue *q, request *rq, int where, int plug);
void elv_add_request(blkdev_queue *q, request *rq, int where, int plug);
void elv_dispatch_sort(blkdev_queue *q, request *rq);
void elv_dispatch_add_tail(blkdev_queue *q, request *rq);
int elv_rq_merge_ok(request *rq, bio *b);
int elv_find_merge(blkdev_queue *q, request **req, bio *b);
int elv_queue_empty(blkdev_queue *q);
void elv_request_done(blkdev_queue *q, request *rq);
void elv_abort_queue(blkdev_queue *q);

// Sort trees keyed by start sector.
request *elv_rb_add(rb_tree_root *root, request *rq);
void elv_rb_del(rb_tree_root *root, request *rq);
request *elv_rb_find(rb_tree_root *root, u64 sector);
request *elv_rb_former_request(blkdev_queue *q, request *rq);
request *elv_rb_latter_request(blkdev_queue *q, request *rq);
}
