// What the inet peer store's own files and tests share: the tree and the
// unused list (net/ipv4/inetpeer.cpp).
#pragma once

#include <net/inetpeer.h>

extern "C" {
// The tree's root and the sentinel every empty child points to; changed
// under the store's write lock.
extern inet_peer *inet_peer_root;
extern inet_peer inet_peer_sentinel;
// Records nobody holds, oldest release first.
extern list_head inet_peer_unused;
}
