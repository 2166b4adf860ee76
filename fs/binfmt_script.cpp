// The "#!" loader: the first line names an interpreter and at most one
// argument; the script's path follows them in front of its own arguments,
// and the search starts again with the interpreter.
#include <asm/leaf_branch.h>
#include <xumel/binfmts.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/string.h>
#include "fs_internal.h"

// Scripts that name scripts: at most this many deep.
#define SCRIPT_MAX_DEPTH 4

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

extern "C" int script_load_line(binprm *bprm, exception_frame *regs);

// A leaf with no frame that refuses another format's header; a script's
// goes on to script_load_line, the line's parse with its buffers, by a
// branch with the arguments in place.
extern "C" __noinline int script_load(binprm *bprm, exception_frame *regs) {
    if (bprm->header[0] == '#' && bprm->header[1] == '!' && bprm->loader_depth <= SCRIPT_MAX_DEPTH)
        LEAF_BRANCH2(script_load_line, bprm, regs);
    return -ENOEXEC;
}

extern "C" int script_load_line(binprm *bprm, exception_frame *regs) {
    bprm->loader_depth++;
    close_exec(bprm->program_file);
    bprm->program_file = nullptr;

    // The line ends at its newline or at the last byte of the header.
    char *line = bprm->header;
    line[BINPRM_BUF_SIZE - 1] = '\0';
    char *cp = strchr(line, '\n');
    if (!cp)
        cp = line + BINPRM_BUF_SIZE - 1;
    *cp = '\0';
    while (cp > line && is_blank(cp[-1]))
        *--cp = '\0';
    for (cp = line + 2; is_blank(*cp); cp++)
        ;
    if (!*cp)
        return -ENOEXEC;
    const char *i_name = cp;
    const char *i_arg = nullptr;
    while (*cp && !is_blank(*cp))
        cp++;
    while (is_blank(*cp))
        *cp++ = '\0';
    if (*cp)
        i_arg = cp;

    // The header is read again for the interpreter: keep the names.
    char interp[BINPRM_BUF_SIZE], arg[BINPRM_BUF_SIZE];
    strlcpy(interp, i_name, sizeof(interp));
    const char *interp_p = interp, *arg_p = arg;
    if (i_arg)
        strlcpy(arg, i_arg, sizeof(arg));

    int ret = remove_arg_zero(bprm);
    if (ret)
        return ret;
    ret = copy_strings_kernel(1, &bprm->run_name, bprm);
    if (ret < 0)
        return ret;
    bprm->arg_count++;
    if (i_arg) {
        ret = copy_strings_kernel(1, &arg_p, bprm);
        if (ret < 0)
            return ret;
        bprm->arg_count++;
    }
    ret = copy_strings_kernel(1, &interp_p, bprm);
    if (ret < 0)
        return ret;
    bprm->arg_count++;

    const char *run_name = bprm->run_name;
    bprm->run_name = interp;
    file *f = open_exec(interp);
    if (IS_ERR(f)) {
        bprm->run_name = run_name;
        return (int)PTR_ERR(f);
    }
    bprm->program_file = f;
    ret = prepare_binprm(bprm);
    if (ret >= 0)
        ret = search_binary_handler(bprm, regs);
    bprm->run_name = run_name;
    return ret;
}

static binfmt script_format = {
    .link = LIST_HEAD_INIT(script_format.link),
    .owner = nullptr,
    .load_program = script_load,
    .load_library = nullptr,
    .dump_core = nullptr,
    .core_limit_min = 0,
    .maps_vdso = 0,
};

static int __init script_format_init(void) { return register_binfmt(&script_format); }
core_initcall(script_format_init);
