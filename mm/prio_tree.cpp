// The mapping tree of a file: its linear mappings in a raw priority search
// tree keyed by their page ranges. A mapping whose range equals that of a
// mapping already in the tree is no tree node: the first such mapping
// becomes that node's head (each points at the other), and further ones
// join the head's list. Callers hold the file's i_mmap_lock.
#include <asm/leaf_branch.h>
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/mm.h>
#include "mm_internal.h"

static inline prio_tree_node *vma_node(vm_area_struct *vma) {
    return (prio_tree_node *)&vma->file_link.tree;
}

static inline vm_area_struct *node_vma(prio_tree_node *node) {
    return container_of((vma_file_link *)node, vm_area_struct, file_link);
}

// Tree nodes have a parent; list members have none.
static inline bool vma_in_tree(const vm_area_struct *vma) { return vma->file_link.set.parent; }

static inline vm_area_struct *&vma_head(vm_area_struct *vma) { return vma->file_link.set.head; }

extern "C" void vma_file_share_link(vm_area_struct *vma, vm_area_struct *old) {
    vma_file_share_link_inline(vma, old);
}
EXPORT_KSYM(vma_file_share_link);

extern "C" void vma_file_tree_insert(vm_area_struct *vma, prio_tree_root *root) {
    vma_file_tree_insert_inline(vma, root);
}

// A mapping that shares its range: a tree node or a list member with a
// head. Out of line, so that the usual removal needs no frame.
extern "C" __noinline void vma_file_shared_remove(vm_area_struct *vma, prio_tree_root *root) {
    vm_area_struct *head = vma_head(vma);
    BUG_ON(vma_head(head) != vma);
    if (vma_in_tree(vma)) {
        // The head takes vma's place in the tree; the first member of its
        // list becomes its head. The list goes first: the tree links
        // overwrite it.
        vm_area_struct *next_head = nullptr;
        if (!list_empty(&head->file_link.set.list)) {
            next_head = list_entry(head->file_link.set.list.next, vm_area_struct,
                                   file_link.set.list);
            list_del_init(&head->file_link.set.list);
        }
        prio_tree_node_replace(root, vma_node(vma), vma_node(head));
        vma_head(head) = next_head;
        if (next_head)
            vma_head(next_head) = head;
    } else {
        // A head out of the tree hands its place to the first member of its list.
        vm_area_struct *node = head;
        if (!list_empty(&vma->file_link.set.list)) {
            vm_area_struct *next_head = list_entry(vma->file_link.set.list.next, vm_area_struct,
                                                   file_link.set.list);
            list_del_init(&vma->file_link.set.list);
            vma_head(node) = next_head;
            vma_head(next_head) = node;
        } else {
            vma_head(node) = nullptr;
        }
    }
}

// A leaf with no frame: the tree's removal and the shared case go on by a
// branch with the arguments in place.
extern "C" __noinline void vma_file_tree_remove(vm_area_struct *vma, prio_tree_root *root) {
    if (vma_head(vma)) [[unlikely]] {
        LEAF_BRANCH2(vma_file_shared_remove, vma, root);
    }
    if (!vma_in_tree(vma)) {
        list_del_init(&vma->file_link.set.list);
        return;
    }
    LEAF_BRANCH2(prio_tree_node_remove, root, vma_node(vma));
}

extern "C" vm_area_struct *vma_file_tree_next(vm_area_struct *vma, prio_tree_iter *iter) {
    if (vma) {
        if (vma_in_tree(vma)) {
            if (vma_head(vma))
                return vma_head(vma);
        } else {
            vm_area_struct *next = list_entry(vma->file_link.set.list.next, vm_area_struct,
                                              file_link.set.list);
            if (!vma_head(next))
                return next;
        }
    }
    prio_tree_node *ptr = prio_tree_iter_next(iter);
    return ptr ? node_vma(ptr) : nullptr;
}
EXPORT_KSYM(vma_file_tree_next);
