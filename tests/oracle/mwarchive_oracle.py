#!/usr/bin/env python3
"""A reading of the Morwend container's header, key stanzas, block records and chunking,
written apart from the product from the layout alone, as a test oracle.

Its key derivations use Python's hashlib.scrypt, an HKDF written here on the standard hmac
module, and AES-GCM from python3-cryptography; block bodies of codec 0 (stored) and codec 1
(mwf, through mwf_decode.py beside this file) are decoded and checked against their CRC-32C,
which is computed here bit by bit. Other codecs are parsed and reported, not decoded.

Usage:
  mwarchive_oracle.py read FILE [PASSWORD]
      Parses the header and every block record after it and prints one JSON object:
      {"version", "flags", "header_len", "stanzas": [{"type", "id", "body_len", "cost"}],
       "file_key", "data_key", "header_key", "mac_ok",        (with a password that opens it)
       "blocks": [{"codec", "plain", "stored", "crc", "opened", "decoded", "crc_ok", "sha256"}],
       "error"}                                              (only when something is wrong)
  mwarchive_oracle.py extract FILE DIR [--password PW] [--file-key HEX] [--version N]
      Reads the session chain from the footer back, every index (unsealed with the data key
      from the password or from the file key given in hex), every block under its global
      number, checks each chunk against its identity, and writes one version's members
      (the newest by default) under DIR with their sizes and CRC-32C checked. Prints
      {"sessions": [{"num", "flags", "note", "time", "blocks", "chunks", "end"}], "blocks",
       "files", "header_len"} or {"error"}. Only stored and mwf blocks are decoded.
  mwarchive_oracle.py sealed FILE FILE_KEY
      With the file key given in hex: checks the header's MAC, unseals every session's index
      and opens every block record under its global number, decoding nothing. Prints
      {"mac_ok", "sessions", "blocks", "opened"} or {"error"}.
  mwarchive_oracle.py cut FILE
      Cuts FILE into chunks and prints one line per chunk: its length and the hex of its
      identity (the first 20 bytes of its SHA-256).
  mwarchive_oracle.py gear
      Prints the 256 gear values in hex, one a line.
  mwarchive_oracle.py fixture DIR
      Writes the hand-made reading fixtures (fixed keys, salt and contents) into DIR.
  mwarchive_oracle.py write SPEC OUT
      Writes an archive from the JSON description in SPEC, written here from the layout of
      sessions, indexes and footers (version 3) or of the legacy single index (version 2):
      {"version": 3 or 2, "password": text or null, "backup": bool, "block": block size,
       "sessions": [{"flags", "note", "time", "files": [{"name", "data" (hex), "type",
                     "mtime", "attrs"}]}]}           (version 2: the first session only)
      Blocks are stored (codec 0); indexes are mwf streams of literals only.
"""

import hashlib
import hmac
import json
import os
import struct
import sys

MAGIC = b"MORWEND\x1a"
DATA_LABEL = b"morwend-data-v3"
HEADER_LABEL = b"morwend-header-v3"
PASSWORD_LABEL = b"morwend-passwd-3"
MASK64 = (1 << 64) - 1


class Bad(Exception):
    pass


class Cursor:
    def __init__(self, data, pos=0):
        self.data = data
        self.pos = pos

    def take(self, n, what):
        if n > len(self.data) - self.pos:
            raise Bad(what + " cut short")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def byte(self, what):
        return self.take(1, what)[0]

    def uvarint(self, what):
        v = 0
        for i in range(10):
            b = self.byte(what)
            if i == 9 and b > 1:
                raise Bad(what + " overflows")
            v |= (b & 0x7F) << (7 * i)
            if b < 0x80:
                return v
        raise Bad(what + " too long")


def put_uvarint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def hkdf_sha256(secret, info, n=32):
    prk = hmac.new(b"\x00" * 32, secret, "sha256").digest()
    out, t, i = b"", b"", 1
    while len(out) < n:
        t = hmac.new(prk, t + info + bytes([i]), "sha256").digest()
        out += t
        i += 1
    return out[:n]


def _crc_table():
    t = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ (0x82F63B78 if c & 1 else 0)
        t.append(c)
    return t


CRC_TABLE = _crc_table()


def crc32c(data):
    crc = 0xFFFFFFFF
    t = CRC_TABLE
    for b in data:
        crc = t[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def aesgcm():
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    return AESGCM


def password_key(password, salt, cost):
    n = 1 << cost
    return hashlib.scrypt(password, salt=salt, n=n, r=8, p=1, dklen=32, maxmem=128 * 8 * (n + 2) + (1 << 20))


def block_nonce(number):
    return b"\x00" * 4 + struct.pack(">Q", number)


def parse_header(data, password, file_key=None):
    """The header's fields, where the blocks begin, and the data key when the password (or
    the file key itself) opens the archive."""
    out = {}
    if len(data) < 10 or data[:8] != MAGIC or data[8] != 3:
        raise Bad("not a version 3 archive")
    out["version"], out["flags"] = data[8], data[9]
    c = Cursor(data, 10)
    stanzas = []
    if data[9] & 1:
        count = c.uvarint("count")
        if count == 0 or count > 10000:
            raise Bad("stanza count %d" % count)
        for _ in range(count):
            t = c.byte("type")
            ident = c.take(8, "id")
            body = c.take(c.uvarint("body length"), "body")
            stanzas.append((t, ident, body))
        mac_at = c.pos
        mac = c.take(32, "mac")
    out["header_len"] = c.pos
    out["stanzas"] = [{"type": t, "id": i.hex(), "body_len": len(b), "cost": b[0] if t == 1 and b else None}
                      for t, i, b in stanzas]
    data_key = None
    if data[9] & 1 and password is not None and file_key is None:
        for t, _, body in stanzas:
            if t != 1 or len(body) != 81 or not 10 <= body[0] <= 22:
                continue
            pk = password_key(password, body[1:33], body[0])
            try:
                file_key = aesgcm()(pk).decrypt(b"\x00" * 12, body[33:], PASSWORD_LABEL)
            except Exception:
                continue
            break
    if data[9] & 1 and file_key is not None:
        data_key = hkdf_sha256(file_key, DATA_LABEL)
        header_key = hkdf_sha256(file_key, HEADER_LABEL)
        out["file_key"] = file_key.hex()
        out["data_key"] = data_key.hex()
        out["header_key"] = header_key.hex()
        out["mac_ok"] = hmac.compare_digest(hmac.new(header_key, data[:mac_at], "sha256").digest(), mac)
    return out, c, data_key


def mwf():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import mwf_decode
    return mwf_decode


def decode_body(codec, body, size):
    """A block's plain bytes for the codecs read here (stored and mwf); None for others."""
    if codec == 0:
        if len(body) != size:
            raise Bad("stored block has the wrong size")
        return body
    if codec == 1:
        return bytes(mwf().decode(bytes(body), size))
    return None


def read_archive(data, password):
    out, c, data_key = parse_header(data, password)
    blocks = []
    out["blocks"] = blocks
    number = 0
    while c.pos < len(data):
        blk = {}
        blocks.append(blk)
        blk["codec"] = c.byte("codec")
        blk["plain"] = c.uvarint("plain size")
        blk["stored"] = c.uvarint("stored size")
        blk["crc"] = struct.unpack("<I", c.take(4, "crc"))[0]
        body = c.take(blk["stored"], "stored bytes")
        blk["opened"] = False
        if data[9] & 1:
            if data_key is None:
                number += 1
                continue
            body = aesgcm()(data_key).decrypt(block_nonce(number), body, None)
            blk["opened"] = True
        number += 1
        plain = decode_body(blk["codec"], body, blk["plain"])
        blk["decoded"] = plain is not None
        if plain is not None:
            blk["crc_ok"] = crc32c(plain) == blk["crc"]
            blk["sha256"] = hashlib.sha256(plain).hexdigest()
    return out


def get_varint(c, what):
    v = c.uvarint(what)
    return (v >> 1) ^ -(v & 1)


def get_text(c, what):
    return c.take(c.uvarint(what + " length"), what)


def decode_index3(plain):
    c = Cursor(plain)
    if c.take(4, "magic") != b"MW3I":
        raise Bad("index magic")
    s = {"num": c.uvarint("num"), "prev_end": c.uvarint("prevEnd"), "time": get_varint(c, "time")}
    s["note"] = get_text(c, "note").decode("utf-8", "replace")
    s["flags"] = c.byte("flags")
    s["blocks"] = [(c.uvarint("pos"), c.uvarint("usize")) for _ in range(c.uvarint("block count"))]
    s["chunks"] = [(c.uvarint("chunk length"), c.take(20, "hash")) for _ in range(c.uvarint("chunk count"))]
    entries = []
    for _ in range(c.uvarint("entry count")):
        e = {"name": get_text(c, "name").decode("utf-8", "surrogateescape"), "type": c.byte("type"),
             "mode": c.uvarint("mode"), "mtime": get_varint(c, "mtime"), "link": get_text(c, "link"),
             "size": c.uvarint("size"), "crc": struct.unpack("<I", c.take(4, "crc"))[0], "xform": c.byte("xform")}
        runs, end = [], 0
        for _ in range(c.uvarint("run count")):
            start = end + get_varint(c, "run start")
            count = c.uvarint("run count")
            runs.append((start, count))
            end = start + count
        e["runs"] = runs
        entries.append(e)
    s["entries"] = entries
    return s


def load_sessions(data, data_key):
    """Every session of the chain that ends the file, oldest first."""
    sessions, end = [], len(data)
    while True:
        foot = data[end - 36:end]
        if len(foot) != 36 or foot[28:] != b"MWSTEND\x00":
            raise Bad("no footer at %d" % end)
        index_off, stored_len, plain_len, crc = struct.unpack("<QQQI", foot[:28])
        stored = data[index_off:index_off + stored_len]
        if data_key is not None:
            c = Cursor(stored)
            num = c.uvarint("session number")
            nonce = b"\x00" * 4 + struct.pack(">Q", MASK64 - num)
            stored = aesgcm()(data_key).decrypt(nonce, bytes(stored[c.pos:]), None)
        plain = bytes(mwf().decode(bytes(stored), plain_len))
        if crc32c(plain) != crc:
            raise Bad("index checksum")
        s = decode_index3(plain)
        s["end"] = end
        sessions.insert(0, s)
        if s["prev_end"] == 0:
            return sessions
        end = s["prev_end"]


def extract(data, out_dir, password=None, file_key=None, version=0):
    """Writes one version's members under out_dir, checking every chunk's identity and every
    member's size and CRC-32C; gives a summary of the sessions and blocks."""
    head, _, data_key = parse_header(data, password, file_key)
    if head["flags"] & 1 and data_key is None:
        raise Bad("no key")
    sessions = load_sessions(data, data_key)
    stream = bytearray()
    number = 0
    for s in sessions:
        for pos, usize in s["blocks"]:
            c = Cursor(data, pos)
            codec = c.byte("codec")
            plain_size = c.uvarint("plain size")
            stored_size = c.uvarint("stored size")
            crc = struct.unpack("<I", c.take(4, "crc"))[0]
            body = c.take(stored_size, "stored bytes")
            if data_key is not None:
                body = aesgcm()(data_key).decrypt(block_nonce(number), bytes(body), None)
            number += 1
            plain = decode_body(codec, body, plain_size)
            if plain is None:
                raise Bad("codec %d is not decoded here" % codec)
            if plain_size != usize or crc32c(plain) != crc:
                raise Bad("block %d damaged" % (number - 1))
            stream += plain
    offs = [0]
    for s in sessions:
        for n, h in s["chunks"]:
            if hashlib.sha256(stream[offs[-1]:offs[-1] + n]).digest()[:20] != h:
                raise Bad("chunk %d does not match its identity" % (len(offs) - 1))
            offs.append(offs[-1] + n)
    if offs[-1] != len(stream):
        raise Bad("chunks and blocks disagree")
    chosen = sessions[-1] if version == 0 else next(s for s in sessions if s["num"] == version)
    files = 0
    for e in chosen["entries"]:
        path = os.path.join(out_dir, e["name"])
        if e["type"] == 1:
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if e["type"] == 2:
            os.symlink(e["link"], path)
            continue
        body = b"".join(bytes(stream[offs[a]:offs[a + n]]) for a, n in e["runs"])
        if e["xform"] != 0:
            raise Bad("recompressed member")
        if len(body) != e["size"] or crc32c(body) != e["crc"]:
            raise Bad("%s: size or checksum" % e["name"])
        with open(path, "wb") as f:
            f.write(body)
        files += 1
    return {"sessions": [{"num": s["num"], "flags": s["flags"], "note": s["note"], "time": s["time"],
                          "blocks": len(s["blocks"]), "chunks": len(s["chunks"]), "end": s["end"]}
                         for s in sessions],
            "blocks": number, "files": files, "header_len": head["header_len"]}



def sealed(data, file_key):
    """Whether the header's MAC and every index and block of the session chain open under
    the data key of file_key, each block at its global number."""
    head, _, data_key = parse_header(data, None, file_key)
    if not head["flags"] & 1:
        raise Bad("not encrypted")
    sessions = load_sessions(data, data_key)
    number, opened = 0, 0
    for s in sessions:
        for pos, _ in s["blocks"]:
            c = Cursor(data, pos)
            c.byte("codec")
            c.uvarint("plain size")
            stored_size = c.uvarint("stored size")
            c.take(4, "crc")
            body = c.take(stored_size, "stored bytes")
            aesgcm()(data_key).decrypt(block_nonce(number), bytes(body), None)
            number += 1
            opened += 1
    return {"mac_ok": head["mac_ok"], "sessions": len(sessions), "blocks": number, "opened": opened}

def gear_table():
    g, state = [], 0x9E3779B97F4A7C15
    for _ in range(256):
        state = (state + 0x9E3779B97F4A7C15) & MASK64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        g.append(z ^ (z >> 31))
    return g


def cut_points(data):
    """Chunk lengths of a whole stream: boundaries where the hash's top 17 bits (before
    32 KiB) or top 13 bits (after) are zero, never inside the first 8 KiB, at most 128 KiB."""
    gear = gear_table()
    lengths, start = [], 0
    while start < len(data):
        rest = len(data) - start
        if rest <= 8192:
            lengths.append(rest)
            break
        end = min(rest, 131072)
        h, found = 0, None
        for i in range(8192, end):
            h = ((h << 1) + gear[data[start + i]]) & MASK64
            limit = 1 << 47 if i < 32768 else 1 << 51
            if h < limit:
                found = i + 1
                break
        length = found if found else end
        lengths.append(length)
        start += length
    return lengths


def seal_header(flags, stanzas, file_key):
    h = bytearray(MAGIC + bytes([3, flags]))
    h += put_uvarint(len(stanzas))
    for t, ident, body in stanzas:
        h += bytes([t]) + ident + put_uvarint(len(body)) + body
    h += hmac.new(hkdf_sha256(file_key, HEADER_LABEL), bytes(h), "sha256").digest()
    return bytes(h)


def block_record(codec, plain, stored, key, number):
    if key is not None:
        stored = aesgcm()(key).encrypt(block_nonce(number), stored, None)
    return bytes([codec]) + put_uvarint(len(plain)) + put_uvarint(len(stored)) + struct.pack("<I", crc32c(plain)) + stored


def write_fixtures(folder):
    """An encrypted file: a password stanza ("fixture", cost 10) and a stanza of a kind no
    key opens, then two stored blocks; and the same blocks in the clear under a backup
    header. File key, salt and contents are fixed, so the bytes never change."""
    file_key = bytes(range(32))
    salt = bytes(range(100, 132))
    sealed = aesgcm()(password_key(b"fixture", salt, 10)).encrypt(b"\x00" * 12, file_key, PASSWORD_LABEL)
    stanzas = [(1, b"\x00" * 8, bytes([10]) + salt + sealed), (9, b"ABCDEFGH", b"opaque")]
    blocks = [b"the first block of a hand-made archive\n" * 3, bytes(range(256)) * 4]
    data_key = hkdf_sha256(file_key, DATA_LABEL)
    enc = seal_header(1, stanzas, file_key)
    clear = MAGIC + bytes([3, 2])
    for i, b in enumerate(blocks):
        enc += block_record(0, b, b, data_key, i)
        clear += block_record(0, b, b, None, i)
    with open(os.path.join(folder, "password10.bin"), "wb") as f:
        f.write(enc)
    with open(os.path.join(folder, "clear.bin"), "wb") as f:
        f.write(clear)


V2_CHECK_LABEL = b"morwend-v2-keychk"


def put_varint(v):
    return put_uvarint(((v << 1) ^ (v >> 63)) & MASK64)


def put_text(b):
    return put_uvarint(len(b)) + b


def mwf_literals(data):
    """An mwf stream of one segment holding every byte as a literal, each coded byte stream
    raw (mode 0): the simplest stream the format allows."""
    n = len(data)
    out = put_uvarint(n)
    if n == 0:
        return out
    ext = b"" if n < 15 else put_uvarint(n - 15)
    out += put_uvarint(1) + put_uvarint(n) + put_uvarint(0)    # one sequence, n literals, no offsets
    out += b"\x00" + put_uvarint(n) + data                        # literals, raw
    out += b"\x00" + put_uvarint(1) + bytes([min(n, 15)])        # the token: a literal run, no match
    out += b"\x00" + b"\x00"                                      # no offsets, no alignment bits
    out += put_uvarint(0)                                         # no raw bits
    out += put_uvarint(len(ext))
    out += b"\x00" + (put_uvarint(len(ext)) + ext if ext else b"")
    return out


def footer(index_off, stored_len, plain):
    return struct.pack("<qqQI", index_off, stored_len, len(plain), crc32c(plain)) + b"MWSTEND\x00"


def extras(files):
    recs = [(i, f) for i, f in enumerate(files) if f.get("attrs")]
    if not recs:
        return b""
    out = b"MWX1" + put_uvarint(len(recs))
    for i, f in recs:
        out += put_uvarint(i) + put_uvarint(f["attrs"]) + put_text(b"") + put_uvarint(0)
    return out


def write_v3(spec):
    password = spec.get("password")
    backup = 2 if spec.get("backup") else 0
    bsize = spec.get("block", 4096)
    data_key = None
    if password:
        file_key = os.urandom(32)
        salt = os.urandom(32)
        sealed = aesgcm()(password_key(password.encode(), salt, 10)).encrypt(b"\x00" * 12, file_key, PASSWORD_LABEL)
        out = bytearray(seal_header(1 | backup, [(1, b"\x00" * 8, bytes([10]) + salt + sealed)], file_key))
        data_key = hkdf_sha256(file_key, DATA_LABEL)
    else:
        out = bytearray(MAGIC + bytes([3, backup]))
    known, nchunk, nblock, prev_end = {}, 0, 0, 0
    for num, sess in enumerate(spec["sessions"], 1):
        files = sorted(sess["files"], key=lambda f: f["name"].encode())
        stream, chunks, entries = bytearray(), [], []
        for f in files:
            data = bytes.fromhex(f.get("data", ""))
            runs, pos = [], 0
            for n in cut_points(data):
                piece = data[pos:pos + n]
                pos += n
                h = hashlib.sha256(piece).digest()[:20]
                if h not in known:
                    known[h] = nchunk
                    nchunk += 1
                    chunks.append((n, h))
                    stream += piece
                k = known[h]
                if runs and runs[-1][0] + runs[-1][1] == k:
                    runs[-1][1] += 1
                else:
                    runs.append([k, 1])
            entries.append((f, data, runs))
        blocks = []
        for at in range(0, len(stream), bsize):
            plain = bytes(stream[at:at + bsize])
            blocks.append((len(out), len(plain)))
            out += block_record(0, plain, plain, data_key, nblock)
            nblock += 1
        idx = b"MW3I" + put_uvarint(num) + put_uvarint(prev_end) + put_varint(sess.get("time", 0))
        idx += put_text(sess.get("note", "").encode()) + bytes([sess.get("flags", 0)])
        idx += put_uvarint(len(blocks)) + b"".join(put_uvarint(p) + put_uvarint(u) for p, u in blocks)
        idx += put_uvarint(len(chunks)) + b"".join(put_uvarint(n) + h for n, h in chunks)
        idx += put_uvarint(len(entries))
        for f, data, runs in entries:
            idx += put_text(f["name"].encode()) + bytes([f.get("type", 0)]) + put_uvarint(f.get("mode", 0o644))
            idx += put_varint(f.get("mtime", 0)) + put_text(f.get("link", "").encode())
            idx += put_uvarint(len(data)) + struct.pack("<I", crc32c(data)) + b"\x00" + put_uvarint(len(runs))
            end = 0
            for start, count in runs:
                idx += put_varint(start - end) + put_uvarint(count)
                end = start + count
        idx += extras(files)
        stored = mwf_literals(idx)
        if data_key is not None:
            nonce = b"\x00" * 4 + struct.pack(">Q", MASK64 - num)
            stored = put_uvarint(num) + aesgcm()(data_key).encrypt(nonce, stored, None)
        index_off = len(out)
        out += stored + footer(index_off, len(stored), idx)
        prev_end = len(out)
    return bytes(out)


def write_v2(spec):
    password = spec.get("password")
    bsize = spec.get("block", 4096)
    key = None
    out = bytearray(MAGIC + bytes([2, 1 if password else 0]))
    if password:
        salt = os.urandom(32)
        key = hashlib.scrypt(password.encode(), salt=salt, n=1 << 15, r=8, p=1, dklen=32, maxmem=64 << 20)
        out += salt + hmac.new(key, V2_CHECK_LABEL, "sha256").digest()[:8]
    files = spec["sessions"][0]["files"]
    stream, idx = bytearray(), put_uvarint(len(files))
    for f in files:
        data = bytes.fromhex(f.get("data", ""))
        idx += put_text(f["name"].encode()) + bytes([f.get("type", 0)]) + put_uvarint(f.get("mode", 0o644))
        idx += put_varint(f.get("mtime", 0)) + put_text(f.get("link", "").encode())
        idx += put_uvarint(len(stream)) + put_uvarint(len(data)) + struct.pack("<I", crc32c(data))
        stream += data
    blocks = []
    for at in range(0, len(stream), bsize):
        plain = bytes(stream[at:at + bsize])
        blocks.append((len(out), len(plain)))
        out += block_record(0, plain, plain, key, len(blocks) - 1)
    idx += put_uvarint(len(blocks)) + b"".join(put_uvarint(p) + put_uvarint(u) for p, u in blocks)
    idx += extras(files)
    stored = mwf_literals(idx)
    if key is not None:
        stored = aesgcm()(key).encrypt(b"\x00" * 4 + b"\xff" * 8, stored, None)
    index_off = len(out)
    out += stored + footer(index_off, len(stored), idx)
    return bytes(out)


def main(argv):
    if len(argv) == 4 and argv[1] == "write":
        with open(argv[2]) as f:
            spec = json.load(f)
        data = write_v2(spec) if spec.get("version") == 2 else write_v3(spec)
        with open(argv[3], "wb") as f:
            f.write(data)
        return 0
    if len(argv) >= 3 and argv[1] == "read":
        with open(argv[2], "rb") as f:
            data = f.read()
        password = argv[3].encode() if len(argv) > 3 else None
        try:
            out = read_archive(data, password)
        except Exception as e:  # the test reads the reason
            out = {"error": str(e)}
        print(json.dumps(out, sort_keys=True))
        return 0
    if len(argv) >= 4 and argv[1] == "extract":
        with open(argv[2], "rb") as f:
            data = f.read()
        opts = dict(zip(argv[4::2], argv[5::2]))
        try:
            out = extract(data, argv[3], opts.get("--password", "").encode() or None,
                          bytes.fromhex(opts["--file-key"]) if "--file-key" in opts else None,
                          int(opts.get("--version", "0")))
        except Exception as e:  # the test reads the reason
            out = {"error": "%s: %s" % (type(e).__name__, e)}
        print(json.dumps(out, sort_keys=True))
        return 0
    if len(argv) == 4 and argv[1] == "sealed":
        with open(argv[2], "rb") as f:
            data = f.read()
        try:
            out = sealed(data, bytes.fromhex(argv[3]))
        except Exception as e:  # the test reads the reason
            out = {"error": "%s: %s" % (type(e).__name__, e)}
        print(json.dumps(out, sort_keys=True))
        return 0
    if len(argv) == 3 and argv[1] == "cut":
        with open(argv[2], "rb") as f:
            data = f.read()
        pos = 0
        for n in cut_points(data):
            print(n, hashlib.sha256(data[pos:pos + n]).digest()[:20].hex())
            pos += n
        return 0
    if len(argv) == 2 and argv[1] == "gear":
        for v in gear_table():
            print("%016x" % v)
        return 0
    if len(argv) == 3 and argv[1] == "fixture":
        write_fixtures(argv[2])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
