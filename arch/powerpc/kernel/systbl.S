/*
 * The system-call table: 327 handler addresses in PowerPC numbering.
 * NOT_YET(name) marks an entry whose handler is not built yet; it reaches
 * the not-implemented stub until then and keeps its place.
 */
#include <asm/unistd.h>

#define NOT_YET(name) .long sys_ni_syscall

	.section .rodata
	.align	2
	.globl	sys_call_table
	.type	sys_call_table, @object
sys_call_table:
	.long	sys_restart_syscall		/* 0 */
	.long	sys_exit		/* 1 */
	.long	ppc_fork		/* 2 */
	.long	sys_read		/* 3 */
	.long	sys_write		/* 4 */
	.long	sys_open		/* 5 */
	.long	sys_close		/* 6 */
	.long	sys_waitpid		/* 7 */
	.long	sys_creat		/* 8 */
	.long	sys_link		/* 9 */
	.long	sys_unlink		/* 10 */
	.long	sys_execve		/* 11 */
	.long	sys_chdir		/* 12 */
	.long	sys_time		/* 13 */
	.long	sys_mknod		/* 14 */
	.long	sys_chmod		/* 15 */
	.long	sys_lchown		/* 16 */
	.long	sys_ni_syscall			/* 17 */
	.long	sys_oldstat		/* 18 */
	.long	sys_lseek		/* 19 */
	.long	sys_getpid		/* 20 */
	.long	sys_mount		/* 21 */
	.long	sys_umount		/* 22 */
	.long	sys_setuid			/* 23 */
	.long	sys_getuid		/* 24 */
	.long	sys_stime		/* 25 */
	NOT_YET(sys_ptrace)		/* 26 */
	.long	sys_alarm		/* 27 */
	.long	sys_oldfstat		/* 28 */
	.long	sys_pause		/* 29 */
	.long	sys_utime		/* 30 */
	.long	sys_ni_syscall			/* 31 */
	.long	sys_ni_syscall			/* 32 */
	.long	sys_access		/* 33 */
	.long	sys_nice			/* 34 */
	.long	sys_ni_syscall			/* 35 */
	.long	sys_sync		/* 36 */
	.long	sys_kill		/* 37 */
	.long	sys_rename		/* 38 */
	.long	sys_mkdir		/* 39 */
	.long	sys_rmdir		/* 40 */
	.long	sys_dup		/* 41 */
	.long	sys_pipe		/* 42 */
	.long	sys_times			/* 43 */
	.long	sys_ni_syscall			/* 44 */
	.long	sys_brk			/* 45 */
	.long	sys_setgid			/* 46 */
	.long	sys_getgid		/* 47 */
	.long	sys_signal		/* 48 */
	.long	sys_geteuid		/* 49 */
	.long	sys_getegid		/* 50 */
	.long	sys_ni_syscall			/* 51 */
	.long	sys_umount2		/* 52 */
	.long	sys_ni_syscall			/* 53 */
	.long	sys_ioctl		/* 54 */
	.long	sys_fcntl		/* 55 */
	.long	sys_ni_syscall			/* 56 */
	.long	sys_setpgid			/* 57 */
	.long	sys_ni_syscall			/* 58 */
	.long	sys_oldolduname			/* 59 */
	.long	sys_umask			/* 60 */
	.long	sys_chroot		/* 61 */
	.long	sys_ustat		/* 62 */
	.long	sys_dup2		/* 63 */
	.long	sys_getppid		/* 64 */
	.long	sys_getpgrp			/* 65 */
	.long	session_create_new			/* 66 */
	.long	sys_sigaction		/* 67 */
	.long	sys_sgetmask		/* 68 */
	.long	sys_ssetmask		/* 69 */
	.long	sys_setreuid			/* 70 */
	.long	sys_setregid			/* 71 */
	.long	sys_sigsuspend		/* 72 */
	.long	sys_sigpending		/* 73 */
	.long	sys_sethostname			/* 74 */
	.long	sys_setrlimit			/* 75 */
	.long	sys_old_getrlimit			/* 76 */
	.long	sys_getrusage			/* 77 */
	.long	sys_gettimeofday		/* 78 */
	.long	sys_settimeofday		/* 79 */
	.long	sys_getgroups		/* 80 */
	.long	sys_setgroups		/* 81 */
	.long	ppc_select		/* 82 */
	.long	sys_symlink		/* 83 */
	.long	sys_oldlstat		/* 84 */
	.long	sys_readlink		/* 85 */
	.long	sys_uselib		/* 86 */
	NOT_YET(sys_swapon)		/* 87 */
	.long	sys_reboot			/* 88 */
	.long	sys_old_readdir		/* 89 */
	.long	sys_mmap			/* 90 */
	.long	sys_munmap			/* 91 */
	.long	sys_truncate		/* 92 */
	.long	sys_ftruncate		/* 93 */
	.long	sys_fchmod		/* 94 */
	.long	sys_fchown		/* 95 */
	.long	sys_getpriority			/* 96 */
	.long	sys_setpriority			/* 97 */
	.long	sys_ni_syscall			/* 98 */
	.long	sys_statfs		/* 99 */
	.long	sys_fstatfs		/* 100 */
	.long	sys_ni_syscall			/* 101 */
	NOT_YET(sys_socketcall)		/* 102 */
	.long	sys_syslog			/* 103 */
	.long	sys_setitimer		/* 104 */
	.long	sys_getitimer		/* 105 */
	.long	sys_stat		/* 106 */
	.long	sys_lstat		/* 107 */
	.long	sys_fstat		/* 108 */
	.long	sys_olduname			/* 109 */
	.long	sys_ni_syscall			/* 110 */
	.long	sys_vhangup		/* 111 */
	.long	sys_ni_syscall			/* 112 */
	.long	sys_ni_syscall			/* 113 */
	.long	process_wait4		/* 114 */
	NOT_YET(sys_swapoff)		/* 115 */
	.long	sys_sysinfo		/* 116 */
	.long	sys_ipc			/* 117 */
	.long	sys_fsync		/* 118 */
	.long	sys_sigreturn		/* 119 */
	.long	ppc_clone		/* 120 */
	.long	sys_setdomainname			/* 121 */
	.long	sys_uname			/* 122 */
	.long	sys_ni_syscall			/* 123 */
	.long	sys_adjtimex		/* 124 */
	.long	sys_mprotect			/* 125 */
	.long	sys_sigprocmask		/* 126 */
	.long	sys_ni_syscall			/* 127 */
	NOT_YET(sys_init_module)		/* 128 */
	NOT_YET(sys_delete_module)		/* 129 */
	.long	sys_ni_syscall			/* 130 */
	.long	sys_ni_syscall			/* 131 */
	.long	sys_getpgid			/* 132 */
	.long	sys_fchdir		/* 133 */
	.long	sys_bdflush		/* 134 */
	.long	sys_sysfs		/* 135 */
	.long	sys_personality		/* 136 */
	.long	sys_ni_syscall			/* 137 */
	.long	sys_setfsuid			/* 138 */
	.long	sys_setfsgid			/* 139 */
	.long	sys_llseek		/* 140 */
	.long	sys_getdents		/* 141 */
	.long	sys_select		/* 142 */
	.long	sys_flock		/* 143 */
	.long	sys_msync			/* 144 */
	.long	sys_readv		/* 145 */
	.long	sys_writev		/* 146 */
	.long	sys_getsid			/* 147 */
	.long	sys_fdatasync		/* 148 */
	.long	sys_sysctl		/* 149 */
	.long	sys_mlock			/* 150 */
	.long	sys_munlock			/* 151 */
	.long	sys_mlockall			/* 152 */
	.long	sys_munlockall			/* 153 */
	.long	sys_sched_setparam			/* 154 */
	.long	sys_sched_getparam			/* 155 */
	.long	sched_setscheduler_by_pid			/* 156 */
	.long	sys_sched_getscheduler			/* 157 */
	.long	sys_sched_yield			/* 158 */
	.long	sys_sched_get_priority_max			/* 159 */
	.long	sys_sched_get_priority_min			/* 160 */
	.long	sys_sched_rr_get_interval			/* 161 */
	.long	sys_nanosleep			/* 162 */
	.long	sys_mremap			/* 163 */
	.long	sys_setresuid			/* 164 */
	.long	sys_getresuid			/* 165 */
	.long	sys_ni_syscall			/* 166 */
	.long	sys_poll		/* 167 */
	.long	sys_nfsservctl		/* 168 */
	.long	sys_setresgid			/* 169 */
	.long	sys_getresgid			/* 170 */
	.long	sys_prctl			/* 171 */
	.long	sys_rt_sigreturn		/* 172 */
	.long	sys_rt_sigaction		/* 173 */
	.long	sys_rt_sigprocmask		/* 174 */
	.long	sys_rt_sigpending		/* 175 */
	.long	sys_rt_sigtimedwait		/* 176 */
	.long	sys_rt_sigqueueinfo		/* 177 */
	.long	sys_rt_sigsuspend		/* 178 */
	.long	sys_pread64		/* 179 */
	.long	sys_pwrite64		/* 180 */
	.long	sys_chown		/* 181 */
	.long	sys_getcwd		/* 182 */
	.long	sys_capget		/* 183 */
	.long	sys_capset		/* 184 */
	.long	sys_sigaltstack		/* 185 */
	.long	sys_sendfile		/* 186 */
	.long	sys_ni_syscall			/* 187 */
	.long	sys_ni_syscall			/* 188 */
	.long	ppc_vfork		/* 189 */
	.long	sys_getrlimit			/* 190 */
	.long	file_readahead_syscall		/* 191 */
	.long	sys_mmap2			/* 192 */
	.long	sys_truncate64		/* 193 */
	.long	sys_ftruncate64		/* 194 */
	.long	sys_stat64		/* 195 */
	.long	sys_lstat64		/* 196 */
	.long	sys_fstat64		/* 197 */
	NOT_YET(sys_pciconfig_read)		/* 198 */
	NOT_YET(sys_pciconfig_write)		/* 199 */
	NOT_YET(sys_pciconfig_iobase)		/* 200 */
	.long	sys_ni_syscall			/* 201 */
	.long	sys_getdents64		/* 202 */
	.long	sys_pivot_root		/* 203 */
	.long	sys_fcntl64		/* 204 */
	.long	sys_madvise		/* 205 */
	.long	sys_mincore			/* 206 */
	.long	sys_gettid		/* 207 */
	.long	sys_tkill		/* 208 */
	NOT_YET(sys_setxattr)		/* 209 */
	NOT_YET(sys_lsetxattr)		/* 210 */
	NOT_YET(sys_fsetxattr)		/* 211 */
	NOT_YET(sys_getxattr)		/* 212 */
	NOT_YET(sys_lgetxattr)		/* 213 */
	NOT_YET(sys_fgetxattr)		/* 214 */
	NOT_YET(sys_listxattr)		/* 215 */
	NOT_YET(sys_llistxattr)		/* 216 */
	NOT_YET(sys_flistxattr)		/* 217 */
	NOT_YET(sys_removexattr)		/* 218 */
	NOT_YET(sys_lremovexattr)		/* 219 */
	NOT_YET(sys_fremovexattr)		/* 220 */
	.long	sys_futex		/* 221 */
	.long	sys_sched_setaffinity			/* 222 */
	.long	sys_sched_getaffinity			/* 223 */
	.long	sys_ni_syscall_224		/* 224 */
	.long	sys_ni_syscall			/* 225 */
	.long	sys_sendfile64		/* 226 */
	.long	sys_io_setup		/* 227 */
	.long	sys_io_destroy		/* 228 */
	.long	sys_io_getevents		/* 229 */
	.long	sys_io_submit		/* 230 */
	.long	sys_io_cancel		/* 231 */
	.long	sys_set_tid_address		/* 232 */
	.long	file_advise_syscall_short	/* 233 */
	.long	sys_exit_group		/* 234 */
	NOT_YET(sys_lookup_dcookie)		/* 235 */
	.long	sys_epoll_create		/* 236 */
	.long	sys_epoll_ctl		/* 237 */
	.long	sys_epoll_wait		/* 238 */
	.long	sys_remap_file_pages	/* 239 */
	.long	sys_timer_create		/* 240 */
	.long	sys_timer_settime		/* 241 */
	.long	sys_timer_gettime		/* 242 */
	.long	sys_timer_getoverrun		/* 243 */
	.long	sys_timer_delete		/* 244 */
	.long	sys_clock_settime		/* 245 */
	.long	sys_clock_gettime		/* 246 */
	.long	sys_clock_getres		/* 247 */
	.long	sys_clock_nanosleep		/* 248 */
	.long	ppc_swapcontext		/* 249 */
	.long	sys_tgkill		/* 250 */
	.long	sys_utimes		/* 251 */
	.long	sys_statfs64		/* 252 */
	.long	sys_fstatfs64		/* 253 */
	.long	ppc_fadvise64_64	/* 254 */
	.long	sys_ni_syscall			/* 255 */
	.long	sys_debug_setcontext		/* 256 */
	.long	sys_ni_syscall			/* 257 */
	.long	sys_ni_syscall			/* 258 */
	.long	sys_ni_syscall			/* 259 */
	.long	sys_ni_syscall			/* 260 */
	.long	sys_ni_syscall			/* 261 */
	.long	sys_ni_syscall			/* 262 */
	.long	sys_ni_syscall			/* 263 */
	.long	sys_ni_syscall			/* 264 */
	.long	sys_ni_syscall			/* 265 */
	.long	sys_ni_syscall			/* 266 */
	.long	sys_ni_syscall			/* 267 */
	NOT_YET(sys_kexec_load)		/* 268 */
	.long	sys_ni_syscall			/* 269 */
	.long	sys_ni_syscall			/* 270 */
	.long	sys_ni_syscall			/* 271 */
	.long	sys_waitid		/* 272 */
	.long	sys_ioprio_set		/* 273 */
	.long	sys_ioprio_get		/* 274 */
	.long	sys_inotify_init		/* 275 */
	.long	sys_inotify_add_watch		/* 276 */
	.long	sys_inotify_rm_watch		/* 277 */
	.long	sys_ni_syscall			/* 278 */
	.long	sys_ni_syscall			/* 279 */
	.long	sys_pselect6		/* 280 */
	.long	sys_ppoll		/* 281 */
	.long	sys_unshare		/* 282 */
	.long	sys_splice		/* 283 */
	.long	sys_tee		/* 284 */
	.long	sys_vmsplice		/* 285 */
	.long	sys_openat		/* 286 */
	.long	sys_mkdirat		/* 287 */
	.long	sys_mknodat		/* 288 */
	.long	sys_fchownat		/* 289 */
	.long	sys_futimesat		/* 290 */
	.long	sys_fstatat64		/* 291 */
	.long	sys_unlinkat		/* 292 */
	.long	sys_renameat		/* 293 */
	.long	sys_linkat		/* 294 */
	.long	sys_symlinkat		/* 295 */
	.long	sys_readlinkat		/* 296 */
	.long	sys_fchmodat		/* 297 */
	.long	sys_faccessat		/* 298 */
	.long	sys_get_robust_list	/* 299 */
	.long	sys_set_robust_list	/* 300 */
	.long	sys_ni_syscall			/* 301 */
	.long	sys_getcpu			/* 302 */
	.long	sys_epoll_pwait		/* 303 */
	.long	sys_utimensat		/* 304 */
	.long	sys_signalfd		/* 305 */
	.long	sys_timerfd_create		/* 306 */
	.long	sys_eventfd		/* 307 */
	.long	sys_sync_file_range2		/* 308 */
	.long	sys_fallocate		/* 309 */
	.long	sys_ni_syscall			/* 310 */
	.long	sys_timerfd_settime		/* 311 */
	.long	sys_timerfd_gettime		/* 312 */
	.long	sys_signalfd4		/* 313 */
	.long	sys_eventfd2		/* 314 */
	.long	sys_epoll_create1		/* 315 */
	.long	sys_dup3		/* 316 */
	.long	sys_pipe2		/* 317 */
	.long	sys_inotify_init1		/* 318 */
	NOT_YET(sys_perf_event_open)		/* 319 */
	.long	sys_preadv		/* 320 */
	.long	sys_pwritev		/* 321 */
	.long	sys_rt_tgsigqueueinfo		/* 322 */
	NOT_YET(sys_recvmmsg)		/* 323 */
	.long	sys_ns_switch		/* 324 */
	.long	sys_ni_syscall_325		/* 325 */
	.long	sys_ni_syscall_326		/* 326 */
	.size	sys_call_table, . - sys_call_table
	.if	(. - sys_call_table) != NR_SYSCALLS * 4
	.error	"the system-call table must have NR_SYSCALLS entries"
	.endif
