// TCP as the generic socket layers call it (net/ipv4/).
#pragma once

struct sock;

extern "C" {
// Arms or deletes the keep-alive timer of a TCP socket (net/ipv4/tcp_timer.cpp).
void tcp_keepalive_toggle(sock *sk, int on);
}
