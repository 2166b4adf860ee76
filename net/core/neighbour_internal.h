// What the neighbour tables' interfaces share with the tables.
#pragma once

#include <net/neighbour.h>

// The registered tables, newest first, under the list lock.
extern neigh_table *neigh_tables;
extern rwlock_t neigh_tbl_lock;

extern "C" {
void neigh_state_timer_fire(unsigned long data);
void neigh_proxy_timer_fire(unsigned long data);
}
