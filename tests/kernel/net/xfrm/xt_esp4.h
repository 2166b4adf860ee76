// The test image's ESP type for IPv4 (protocol 50: cbc(des3_ede) and
// hmac(md5) cut to 96 bits) and its tunnel and transport modes,
// registered at start-up; suites that need the registries empty take
// them out and put them back.
#pragma once

extern "C" {
int xt_esp4_register(void);
void xt_esp4_unregister(void);
}

#define XT_ESP4_ICV 12
#define XT_ESP4_IV 8
