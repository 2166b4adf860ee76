// Boot-time IP configuration's state and steps, for its suites.
#pragma once

#include <xumel/types.h>

#define IPCFG_NAMESERVERS 3

extern "C" {
extern int ipcfg_enabled;
extern u16 ipcfg_protos;
extern u16 ipcfg_protos_used;
extern __be32 ipcfg_myaddr, ipcfg_netmask, ipcfg_gateway, ipcfg_servaddr, ipcfg_root_server;
extern __be32 ipcfg_nameservers[IPCFG_NAMESERVERS];
extern char ipcfg_domain[64];
extern char ipcfg_root_path[256];
extern char ipcfg_user_dev_name[16];
extern char ipcfg_vendor_class[253];
extern int ipcfg_host_set;
extern int ipcfg_mtu;

bool ipcfg_parse_proto(const char *s);
int ipcfg_ip_option(char *value);
int ipcfg_nfsaddrs_option(char *value);
int ipcfg_dhcpclass_option(char *value);
__be32 ipcfg_root_path_address(char *path);
void ipcfg_copy_string(char *dst, const u8 *src, int len, int size);
void ipcfg_close_devices(void);
int ipcfg_run(void);
}
