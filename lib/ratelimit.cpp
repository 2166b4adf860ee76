// The generic rate limiter: at most burst events per interval, with a count
// of the refused ones printed when the next interval starts.
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/ratelimit.h>

extern "C" int __ratelimit(ratelimit_state *rs) {
    if (!rs->interval)
        return 1;

    // A contended lock counts as a refusal so that the limiter never spins.
    irq_off_guard irq;
    if (!spin_trylock(&rs->lock))
        return 0;

    if (!rs->begin)
        rs->begin = jiffies;
    if (time_before(rs->begin + rs->interval, jiffies)) {
        if (rs->missed)
            printk(KERN_DEBUG "%s: %d callbacks suppressed\n", __func__, rs->missed);
        rs->begin = 0;
        rs->printed = 0;
        rs->missed = 0;
    }

    int ret;
    if (rs->burst && rs->burst > rs->printed) {
        rs->printed++;
        ret = 1;
    } else {
        rs->missed++;
        ret = 0;
    }
    spin_unlock(&rs->lock);
    return ret;
}
