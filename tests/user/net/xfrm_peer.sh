#!/bin/sh
# One of two boards joined by a datagram link, with an ESP tunnel between
# the subnets of their dummy devices, set up with xipsec: board a
# ("xfrm_side=a") is 10.5.0.1 on eth0 and 10.10.1.1/24 on dummy0, board b
# 10.5.0.2 and 10.10.2.1/24. SPI 0x1001 carries a to b, 0x1002 b to a.
# a pings b's subnet address, then sends the 4 MB file with nc; b checks
# it byte for byte and reads its inbound SA's replay and integrity-failure
# counts, which the link's relay on the host provokes. Results in the test
# framework's format; then the board powers off.
file=/usr/share/xfrm/stream
ekey=0x0102030405060708090a0b0c0d0e0f101112131415161718
akey=0xa0a1a2a3a4a5a6a7a8a9aaabacadaeaf
passed=0
failed=0
result() { # NAME STATUS [WHY]
    if [ "$2" = 0 ]; then
        passed=$((passed + 1))
        echo "xtest: ok xfrm_peer.$1"
    else
        failed=$((failed + 1))
        echo "xtest: FAIL xfrm_peer.$1: $3"
    fi
}

case " $(cat /proc/cmdline) " in
*" xfrm_side=a "*) me=1 peer=2 ;;
*) me=2 peer=1 ;;
esac
eth=10.5.0.$me
peth=10.5.0.$peer
host=10.10.$me.1
phost=10.10.$peer.1

xlink set dummy0 up &&
    xlink addr add $host/24 dev dummy0 &&
    xlink route add 10.10.$peer.0/24 via $peth dev eth0 src $host &&
    xipsec sa add src $eth dst $peth proto esp spi 0x100$me mode tunnel reqid 1 replay-window 32 \
        enc 'cbc(des3_ede)' $ekey auth 'hmac(md5)' $akey &&
    xipsec sa add src $peth dst $eth proto esp spi 0x100$peer mode tunnel reqid 1 replay-window 32 \
        enc 'cbc(des3_ede)' $ekey auth 'hmac(md5)' $akey &&
    xipsec policy add dir out src 10.10.$me.0/24 dst 10.10.$peer.0/24 \
        tmpl src $eth dst $peth proto esp mode tunnel reqid 1 &&
    xipsec policy add dir in src 10.10.$peer.0/24 dst 10.10.$me.0/24 \
        tmpl src $peth dst $eth proto esp mode tunnel reqid 1
result setup $? "xlink or xipsec failed"

if [ $me = 1 ]; then
    # b is up when an echo comes back.
    n=0
    until ping -c 1 -W 1 $phost >/dev/null 2>&1; do
        n=$((n + 1))
        [ $n -lt 60 ] || break
    done
    ping -c 3 $phost
    result ping $? "no echo replies through the tunnel"
    # b listens once its echo replies come; a refused connection is tried
    # again.
    n=0
    until nc $phost 5001 <$file; do
        n=$((n + 1))
        [ $n -lt 10 ] || break
        sleep 1
    done
    result stream $? "nc could not send the file"
else
    nc -l -p 5001 </dev/null >/tmp/stream
    got=$(wc -c </tmp/stream)
    cmp -s /tmp/stream $file
    result stream $? "received $got bytes, not the file"
    # The host's relay re-sends one of a's packets and sends one with a
    # flipped ICV byte once the first echo reply passed.
    n=0
    while :; do
        counts=$(xipsec sa get dst $eth proto esp spi 0x100$peer | grep stats)
        case "$counts" in *" replay 1 integrity 1"*) break ;; esac
        n=$((n + 1))
        [ $n -lt 30 ] || break
        sleep 1
    done
    echo "xfrm-peer: inbound SA$counts"
    case "$counts" in
    *" replay 1 integrity 1"*) result counts 0 ;;
    *) result counts 1 "not one replay and one integrity failure" ;;
    esac
fi
echo "xtest: $passed passed, $failed failed"
poweroff
