#!/usr/bin/env python3
"""A scripted SFTP version 3 subsystem for the SFTP client's protocol tests.

sshd runs it in place of its own SFTP service; it speaks on standard input and output.
Files are served from the folder given as the first argument; the file's name picks
the fault:
  negative.bin  FSTAT gives the size -5
  nosize.bin    FSTAT's attributes have no size
  short.bin     every READ is answered with at most 1000 bytes
  zero.bin      READ is answered with an empty DATA
  eof.bin       READ is answered with STATUS end-of-file
  big-len.bin   the READ answer's packet length is 1,048,577
  late-bad.bin  READs are held until they cover the whole file; then the first is
                answered with 1000 bytes and, in the same write, a packet whose length
                is 1,048,577 (the client routes the data, then fails the connection)
  max-len.bin   the READ answer is a packet of exactly 1,048,576 bytes (more data
                than asked)
  mute.bin      READ is never answered
  hold.bin      OPEN is never answered; the service creates hold.bin.asked in the
                folder when the OPEN arrives
Any other name is served as it is. With the second argument "no-version" the service
answers INIT with a STATUS instead of VERSION."""
import os
import struct
import sys

root = sys.argv[1]
inp = sys.stdin.buffer
out = sys.stdout.buffer
handles = {}
held = []  # the READs of late-bad.bin not yet answered: (id, offset, count)


def read_exact(n):
    b = b""
    while len(b) < n:
        c = inp.read(n - len(b))
        if not c:
            sys.exit(0)
        b += c
    return b


def packet(ptype, payload, length=None):
    body = bytes([ptype]) + payload
    return struct.pack(">I", len(body) if length is None else length) + body


def send(ptype, payload, length=None):
    out.write(packet(ptype, payload, length))
    out.flush()


def string(b):
    return struct.pack(">I", len(b)) + b


def status(rid, code, msg=b""):
    send(101, struct.pack(">II", rid, code) + string(msg) + string(b""))


read_exact(4 + 1 + 4)  # INIT
if sys.argv[2:] == ["no-version"]:
    status(0, 4, b"no")
    sys.exit(0)
send(2, struct.pack(">I", 3))
while True:
    n = struct.unpack(">I", read_exact(4))[0]
    body = read_exact(n)
    ptype, rid = body[0], struct.unpack(">I", body[1:5])[0]
    rest = body[5:]
    if ptype == 3:  # OPEN
        ln = struct.unpack(">I", rest[:4])[0]
        name = os.path.basename(rest[4:4 + ln].decode())
        path = os.path.join(root, name)
        if name == "hold.bin":
            open(path + ".asked", "w").close()
            continue
        if not os.path.exists(path):
            status(rid, 2, b"no such file")
            continue
        h = str(len(handles)).encode()
        handles[h] = (name, path)
        send(102, struct.pack(">I", rid) + string(h))
    elif ptype in (8, 5, 4):
        ln = struct.unpack(">I", rest[:4])[0]
        h = rest[4:4 + ln]
        name, path = handles[h]
        if ptype == 4:  # CLOSE
            status(rid, 0)
        elif ptype == 8:  # FSTAT
            if name == "negative.bin":
                send(105, struct.pack(">IIq", rid, 1, -5))
            elif name == "nosize.bin":
                send(105, struct.pack(">II", rid, 4) + struct.pack(">II", 0, 0))
            else:
                send(105, struct.pack(">IIQ", rid, 1, os.path.getsize(path)))
        else:  # READ
            off, count = struct.unpack(">QI", rest[4 + ln:4 + ln + 12])
            if name == "mute.bin":
                continue
            if name == "zero.bin":
                send(103, struct.pack(">I", rid) + string(b""))
                continue
            if name == "eof.bin":
                status(rid, 1, b"end of file")
                continue
            if name == "late-bad.bin":
                held.append((rid, off, count))
                if sum(c for _, _, c in held) < os.path.getsize(path):
                    continue
                rid, off, _ = held[0]
                with open(path, "rb") as f:
                    f.seek(off)
                    data = f.read(1000)
                out.write(packet(103, struct.pack(">I", rid) + string(data)) +
                          packet(103, struct.pack(">I", held[1][0]) + string(data), length=1_048_577))
                out.flush()
                held.clear()
                continue
            if name == "short.bin":
                count = min(count, 1000)
            with open(path, "rb") as f:
                f.seek(off)
                data = f.read(count)
            if not data:
                status(rid, 1, b"end of file")
            elif name == "max-len.bin":
                f_data = (data * (1_048_576 // len(data) + 1))[: 1_048_576 - 9]
                send(103, struct.pack(">I", rid) + string(f_data))
            elif name == "big-len.bin":
                send(103, struct.pack(">I", rid) + string(data), length=1_048_577)
            else:
                send(103, struct.pack(">I", rid) + string(data))
    else:
        status(rid, 8, b"unsupported")
