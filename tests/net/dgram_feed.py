"""The peer side of a board's dgram-feed port: frames sent to the board's
back end from the port it sends to, each padded to the Ethernet minimum
as a sender's MAC does, with a short pause after it."""
import socket
import time


def tcp_data(t):
    """A TCP layer's data: what its IP length holds past the header. The
    padding of a frame under the Ethernet minimum is not data."""
    ip = t.underlayer
    return bytes(t.payload)[:max(0, ip.len - ip.ihl * 4 - t.dataofs * 4)]


class Feed:
    def __init__(self, argv, pause=0.002):
        self.board_port, own_port = int(argv[1]), int(argv[2])
        self.pause = pause
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", own_port))

    def frames(self, seconds):
        """The board's frames as they come, for that many seconds."""
        deadline = time.time() + seconds
        self.sock.settimeout(1.0)
        while time.time() < deadline:
            try:
                yield self.sock.recv(2048)
            except socket.timeout:
                continue

    def send(self, frame):
        data = bytes(frame)
        data += bytes(max(0, 60 - len(data)))
        self.sock.sendto(data, ("127.0.0.1", self.board_port))
        time.sleep(self.pause)
