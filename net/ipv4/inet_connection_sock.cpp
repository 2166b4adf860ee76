// The connection-oriented IPv4 socket below TCP: port binding, listen,
// accept, the SYN table's requests and their ageing, children and their
// destruction, the timers; and the local port range.
#include <net/inet_connection_sock.h>
#include <xumel/export.h>

inet_local_ports sysctl_local_ports = {
    __SEQLOCK_UNLOCKED(sysctl_local_ports.lock),
    { 32768, 61000 },
};
EXPORT_KSYM(sysctl_local_ports);

int sysctl_tcp_synack_retries = 5;
EXPORT_KSYM(sysctl_tcp_synack_retries);

const char inet_csk_timer_bug_msg[] = "inet_csk BUG: unknown timer value\n";
EXPORT_KSYM(inet_csk_timer_bug_msg);

extern "C" void inet_get_local_port_range(int *low, int *high) {
    u32 seq;
    do {
        seq = read_seqbegin(&sysctl_local_ports.lock);
        *low = sysctl_local_ports.range[0];
        *high = sysctl_local_ports.range[1];
    } while (read_seqretry(&sysctl_local_ports.lock, seq));
}
EXPORT_KSYM(inet_get_local_port_range);
