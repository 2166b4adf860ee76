// Splitting a command string into a vector of words, for starting user programs.
#include <xumel/cmdline.h>
#include <xumel/ctype.h>
#include <xumel/slab.h>
#include <xumel/string.h>

static const char *skip_arg(const char *cp) {
    while (*cp && !isspace(*cp))
        cp++;
    return cp;
}

static int count_argc(const char *str) {
    int count = 0;
    while (*str) {
        str = skip_spaces(str);
        if (*str) {
            count++;
            str = skip_arg(str);
        }
    }
    return count;
}

extern "C" void argv_free(char **argv) {
    for (char **p = argv; *p; p++)
        kfree(*p);
    kfree(argv);
}

extern "C" char **argv_split(gfp_t gfp, const char *str, int *argcp) {
    int argc = count_argc(str);
    char **argv = (char **)kzalloc(sizeof(*argv) * (argc + 1), gfp);
    if (!argv)
        return nullptr;
    char **argvp = argv;
    while (*str) {
        str = skip_spaces(str);
        if (!*str)
            break;
        const char *p = str;
        str = skip_arg(str);
        char *t = kstrndup(p, str - p, gfp);
        if (!t) {
            // The vector is zeroed, so it ends after the words copied so far.
            argv_free(argv);
            return nullptr;
        }
        *argvp++ = t;
    }
    *argvp = nullptr;
    if (argcp)
        *argcp = argc;
    return argv;
}
