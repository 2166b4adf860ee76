// What IPv4's tracking, reassembly and rule-table files share: their
// start-up and teardown, undone in reverse.
#pragma once

int nf_ct_ipv4_init(void);
void nf_ct_ipv4_exit(void);
int nf_ct_defrag_init(void);
void nf_ct_defrag_exit(void);
int ipt_subsystem_init(void);
void ipt_subsystem_exit(void);
