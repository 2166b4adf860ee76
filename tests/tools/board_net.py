"""Sealed board networks: free ports of 127.0.0.1 and datagram back ends
between them, shared by the board runner and the profiler."""
import socket


def free_port(kind=socket.SOCK_STREAM):
    """A port of 127.0.0.1 nobody holds now."""
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def dgram_netdev(nid, local, remote):
    """The emulator's arguments for a datagram back end from 127.0.0.1 port
    local to 127.0.0.1 port remote."""
    return ["-netdev", "dgram,id=%s,local.type=inet,local.host=127.0.0.1,local.port=%d,"
            "remote.type=inet,remote.host=127.0.0.1,remote.port=%d" % (nid, local, remote)]
