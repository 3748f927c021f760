"""The cameras' side of an ICMP benchmark, run in the camera namespace.

`watch` only looks: the kernel answers every echo request, and this counts
the requests and records when each watch round's requests came. `answer`
also replaces the kernel's answer (which it switches off for the namespace)
by its own, sent 1 ms after each request as a camera's network stack does.
On SIGUSR1 it prints one JSON line with its counts so far (requests seen,
replies sent, the slowest reply, and the span of each burst of requests,
one watch round each); on SIGTERM the same, and it ends.

Usage: echo_peer.py watch|answer PREFIX   (PREFIX: the cameras' addresses, e.g. 10.77.)
"""
import heapq
import json
import select
import signal
import socket
import struct
import sys
import time

DELAY = 0.001
ROUND_GAP = 0.3  # requests further apart than this belong to different rounds


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def main():
    mode, prefix = sys.argv[1], sys.argv[2]
    answering = mode == "answer"
    if answering:
        with open("/proc/sys/net/ipv4/icmp_echo_ignore_all", "w") as f:
            f.write("1")
    listen = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    listen.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    send = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)  # IP header included

    stop, report = [], []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGUSR1, lambda *_: report.append(1))
    seen = answered = 0
    slowest = 0.0
    due = []  # (time, packet, destination)
    bursts = []  # [first, last] request times of each round
    print("ready", flush=True)
    def counts():
        spans = [round((last - first) * 1000, 1) for first, last in bursts]
        print(json.dumps({"seen": seen, "answered": answered, "slowest_ms": round(slowest * 1000, 1),
                          "round_spans_ms": spans}), flush=True)

    while not stop:
        if report:
            report.clear()
            counts()
        timeout = max(0.0, due[0][0] - time.monotonic()) if due else 0.2
        try:
            readable, _, _ = select.select([listen], [], [], timeout)
        except InterruptedError:
            continue
        now = time.monotonic()
        while readable:
            try:
                data, (source, _) = listen.recvfrom(2048, socket.MSG_DONTWAIT)
            except BlockingIOError:
                break
            header = (data[0] & 0x0F) * 4
            icmp = data[header:]
            destination = socket.inet_ntoa(data[16:20])
            if len(icmp) < 8 or icmp[0] != 8 or not destination.startswith(prefix):
                continue
            seen += 1
            if bursts and now - bursts[-1][1] < ROUND_GAP:
                bursts[-1][1] = now
            else:
                bursts.append([now, now])
            if answering:
                reply = bytearray(icmp)
                reply[0], reply[2], reply[3] = 0, 0, 0
                reply[2:4] = struct.pack("!H", checksum(bytes(reply)))
                ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(reply), 0, 0, 64, socket.IPPROTO_ICMP, 0,
                                 socket.inet_aton(destination), socket.inet_aton(source))
                heapq.heappush(due, (now + DELAY, now, ip + bytes(reply), source))
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, received, packet, source = heapq.heappop(due)
            send.sendto(packet, (source, 0))
            answered += 1
            slowest = max(slowest, time.monotonic() - received)
    counts()


if __name__ == "__main__":
    main()
