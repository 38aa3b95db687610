#!/usr/bin/env python3
"""A name server that knows no name: answers every question with NXDOMAIN and writes each
question's name and type, one a line, to the file named first. Listens on UDP and TCP port 53 of
the address named second; prints "ready" once both sockets are bound."""
import socket
import struct
import sys
import threading

log_path, address = sys.argv[1], sys.argv[2]
lock = threading.Lock()


def question(message):
    """The first question's name and type, and where the question section ends."""
    at, labels = 12, []
    while at < len(message) and message[at] != 0:
        length = message[at]
        labels.append(message[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    qtype = struct.unpack("!H", message[at + 1:at + 3])[0] if at + 3 <= len(message) else 0
    return ".".join(labels), qtype, at + 5


def answer(message):
    if len(message) < 12:
        return None
    name, qtype, end = question(message)
    with lock, open(log_path, "a") as log:
        log.write(f"{name} {qtype}\n")
    flags = 0x8000 | (message[2] & 0x01) << 8 | 0x0080 | 3  # response, RD copied, RA, NXDOMAIN
    header = message[:2] + struct.pack("!HHHHH", flags, 1, 0, 0, 0)
    return header + message[12:end]


def serve_tcp(server):
    while True:
        conn, _ = server.accept()
        with conn:
            try:
                size = struct.unpack("!H", conn.recv(2))[0]
                reply = answer(conn.recv(size))
                if reply:
                    conn.sendall(struct.pack("!H", len(reply)) + reply)
            except (OSError, struct.error):
                pass


udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind((address, 53))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind((address, 53))
tcp.listen(8)
threading.Thread(target=serve_tcp, args=(tcp,), daemon=True).start()
print("ready", flush=True)
while True:
    data, peer = udp.recvfrom(4096)
    reply = answer(data)
    if reply:
        udp.sendto(reply, peer)
