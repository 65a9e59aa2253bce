"""A recording relay for loopback sessions: it sits between a client and orv-sim, passes the
bytes on unchanged, and writes what passed as a pcap file (raw IPv4, made-up TCP and UDP
headers), so that the dissector can be tested without capture privileges."""
import socket
import struct
import threading
import time

LINKTYPE_RAW = 101


def _ip_checksum(header: bytes) -> int:
    s = sum(struct.unpack("!%dH" % (len(header) // 2), header))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


class PcapWriter:
    def __init__(self, path: str):
        self._file = open(path, "wb")
        self._file.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, LINKTYPE_RAW))
        self._lock = threading.Lock()

    def _ip(self, protocol: int, src: int, dst: int, segment: bytes) -> bytes:
        header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(segment), 0, 0x4000, 64, protocol, 0,
                             bytes([127, 0, 0, src]), bytes([127, 0, 0, dst]))
        header = header[:10] + struct.pack("!H", _ip_checksum(header)) + header[12:]
        return header + segment

    def packet(self, data: bytes):
        now = time.time()
        with self._lock:
            self._file.write(struct.pack("<IIII", int(now), int(now % 1 * 1e6), len(data), len(data)) + data)
            self._file.flush()

    def tcp(self, src, sport, dst, dport, seq, ack, flags, payload=b""):
        header = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4, flags, 65535, 0, 0)
        self.packet(self._ip(6, src, dst, header + payload))

    def udp(self, src, sport, dst, dport, payload):
        self.packet(self._ip(17, src, dst, struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload))

    def close(self):
        self._file.close()


class TcpStream:
    """One recorded TCP connection between 127.0.0.1 (client) and 127.0.0.2 (server)."""

    SYN, ACK, PSH, FIN = 0x02, 0x10, 0x08, 0x01

    def __init__(self, pcap, client_port, server_port, split_server=0):
        self.pcap, self.cport, self.sport, self.split = pcap, client_port, server_port, split_server
        self.cseq, self.sseq = 1000, 5000
        pcap.tcp(1, self.cport, 2, self.sport, self.cseq, 0, self.SYN)
        pcap.tcp(2, self.sport, 1, self.cport, self.sseq, self.cseq + 1, self.SYN | self.ACK)
        self.cseq += 1
        self.sseq += 1
        pcap.tcp(1, self.cport, 2, self.sport, self.cseq, self.sseq, self.ACK)
        self.lock = threading.Lock()

    def data(self, from_client: bool, payload: bytes):
        with self.lock:
            # Server bytes cut into small segments, so that frames span several of them.
            step = len(payload) if from_client or not self.split else self.split
            for i in range(0, len(payload), step):
                piece = payload[i:i + step]
                if from_client:
                    self.pcap.tcp(1, self.cport, 2, self.sport, self.cseq, self.sseq, self.ACK | self.PSH, piece)
                    self.cseq += len(piece)
                else:
                    self.pcap.tcp(2, self.sport, 1, self.cport, self.sseq, self.cseq, self.ACK | self.PSH, piece)
                    self.sseq += len(piece)


class DropClientFrames:
    """A scripted fault on the client's side of a monitored link: the client's numbered ORV
    frames (kind 4, ORV counter not 0) with the given ordinals (1 = the first) are dropped on
    their way to the server, which then sees a gap in both the frame and the ORV counters.
    The frames that pass are recorded one to a segment."""

    def __init__(self, *ordinals):
        self.ordinals, self.seen, self.pending = set(ordinals), 0, b""

    def __call__(self, data: bytes) -> list:
        self.pending += data
        out = []
        while len(self.pending) >= 12:
            size = struct.unpack_from("<H", self.pending, 10)[0]
            if len(self.pending) < 4 + size:
                break
            frame, self.pending = self.pending[:4 + size], self.pending[4 + size:]
            if frame[2] & 0x0F == 4 and size >= 14 and struct.unpack_from("<H", frame, 12)[0] != 0:
                self.seen += 1
                if self.seen in self.ordinals:
                    continue
            out.append(frame)
        return out


class TcpRelay:
    def __init__(self, pcap, target_port, client_port=40000, server_port=5555, split_server=0, client_filter=None):
        self.pcap, self.target = pcap, target_port
        self.cport, self.sport, self.split = client_port, server_port, split_server
        self.client_filter = client_filter
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.threads = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            stream = TcpStream(self.pcap, self.cport, self.sport, self.split)
            self.cport += 1
            for a, b, from_client in ((client, server, True), (server, client, False)):
                rewrite = self.client_filter if from_client else None
                t = threading.Thread(target=self._pump, args=(a, b, stream, from_client, rewrite), daemon=True)
                t.start()
                self.threads.append(t)

    @staticmethod
    def _pump(a, b, stream, from_client, rewrite=None):
        while True:
            try:
                data = a.recv(65536)
            except OSError:
                data = b""
            if not data:
                for s in (a, b):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                return
            pieces = rewrite(data) if rewrite else [data]
            for piece in pieces:
                stream.data(from_client, piece)
            data = b"".join(pieces)
            if not data:
                continue
            try:
                b.sendall(data)
            except OSError:
                return

    def close(self):
        self.listener.close()


class UdpRelay:
    """Datagrams from one client to the target and back, each recorded once."""

    def __init__(self, pcap, target_port, client_port=40100, server_port=6555):
        self.pcap, self.target, self.cport, self.sport = pcap, target_port, client_port, server_port
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 0))
        self.port = self.front.getsockname()[1]
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind(("127.0.0.1", 0))
        self.client = None
        threading.Thread(target=self._forward, daemon=True).start()
        threading.Thread(target=self._backward, daemon=True).start()

    def _forward(self):
        while True:
            try:
                data, self.client = self.front.recvfrom(65536)
            except OSError:
                return
            self.pcap.udp(1, self.cport, 2, self.sport, data)
            self.back.sendto(data, ("127.0.0.1", self.target))

    def _backward(self):
        while True:
            try:
                data, _ = self.back.recvfrom(65536)
            except OSError:
                return
            self.pcap.udp(2, self.sport, 1, self.cport, data)
            if self.client:
                self.front.sendto(data, self.client)

    def close(self):
        self.front.close()
        self.back.close()
