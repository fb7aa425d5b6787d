#!/usr/bin/python3
"""Sends ICMP echo requests of 1200 bytes to ADDRESS every 0.1 s for SECONDS (root); prints how
many replies came back. Stands in for ping, which minimal systems lack."""
import socket
import struct
import sys
import time


def checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def main() -> int:
    address, seconds = sys.argv[1], float(sys.argv[2])
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    sock.settimeout(0.1)
    payload = b"q" * 1192
    replies = 0
    end = time.monotonic() + seconds
    seq = 0
    while time.monotonic() < end:
        seq = (seq + 1) & 0xFFFF
        header = struct.pack("!BBHHH", 8, 0, 0, 0x5151, seq)
        header = struct.pack("!BBHHH", 8, 0, checksum(header + payload), 0x5151, seq)
        sock.sendto(header + payload, (address, 0))
        try:
            while True:
                packet = sock.recv(65536)
                if packet[20] == 0:
                    replies += 1
        except socket.timeout:
            pass
    print(f"replies {replies}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
