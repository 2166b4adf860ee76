/*
 * Signal trampolines: a handler returns here, and the frame's return call
 * restores the interrupted state.
 */
#include <asm/ppc_asm.h>
#include <asm/vdso.h>

#define NR_sigreturn 119
#define NR_rt_sigreturn 172

	.text
V_FUNCTION_BEGIN(__kernel_sigtramp32)
	li	r0, NR_sigreturn
	sc
V_FUNCTION_END(__kernel_sigtramp32)

V_FUNCTION_BEGIN(__kernel_sigtramp_rt32)
	li	r0, NR_rt_sigreturn
	sc
V_FUNCTION_END(__kernel_sigtramp_rt32)
