// What the NAT files share.
#pragma once

#include <xumel/types.h>

// The "nat" table of every namespace and its targets.
int nat_rules_init(void);
void nat_rules_cleanup(void);

// Start-up and teardown, undone in reverse.
int nat_core_init(void);
void nat_core_exit(void);
int nat_tftp_init(void);
void nat_tftp_exit(void);
int nat_standalone_init(void);
void nat_standalone_exit(void);

// Where the port and identifier searches start.
extern u16 nat_tcp_rover, nat_udp_rover, nat_icmp_next_id;
