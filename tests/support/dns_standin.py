#!/usr/bin/python3
"""A stand-in DNS server for tests inside a network namespace of their own.

    dns_standin.py ADDRESS LOG [NAME=IPV4 ...]

Listens on UDP port 53 of ADDRESS, prints "ready" once it does, and appends "{type} {name}"
for every query to LOG (type A, AAAA or the number). Answers an A query for a NAME given with
its IPV4 address and any other query for such a name with no records; never answers a query
for a name not given, so that a resolver asking for one waits until it gives up.
"""
import socket
import struct
import sys

address, log_path = sys.argv[1:3]
known = dict(arg.split("=", 1) for arg in sys.argv[3:])
types = {1: "A", 28: "AAAA"}


def question(packet):
    """The name, type and the end offset of the question section."""
    labels, at = [], 12
    while packet[at] != 0:
        length = packet[at]
        labels.append(packet[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    qtype, _ = struct.unpack("!HH", packet[at + 1:at + 5])
    return ".".join(labels).lower(), qtype, at + 5


sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind((address, 53))
print("ready", flush=True)
while True:
    packet, peer = sock.recvfrom(4096)
    try:
        name, qtype, end = question(packet)
    except (IndexError, struct.error):
        continue
    with open(log_path, "a") as log:
        log.write(f"{types.get(qtype, qtype)} {name}\n")
    if name not in known:
        continue
    answers = b""
    if qtype == 1:
        answers = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(known[name])
    header = struct.pack("!HHHHHH", struct.unpack("!H", packet[:2])[0], 0x8180, 1,
                         1 if answers else 0, 0, 0)
    sock.sendto(header + packet[12:end] + answers, peer)
