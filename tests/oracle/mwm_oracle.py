#!/usr/bin/env python3
"""A second reading of the mwm block format, written apart from the engine's code, so that a
misreading shared by the engine's encoder and decoder (which round trips cannot see) shows
up as a disagreement here.

It decodes blocks of every method (block sorting, LZ, LZ after the x86 filter, and split
blocks whose rest is stored raw), re-encodes the block-sorting form exactly, encodes the LZ
form exactly (optimal parser and match finder included), and applies the rule that picks a
block's method. Standard library only; slow, so the tests keep their inputs small.

Usage:
  mwm_oracle.py DICT CRC check MANIFEST   each manifest line: NAME ORIG BLOCK FLAGS
      FLAGS is a comma list: "decode" (decode BLOCK and compare with ORIG), "bwt" (when the
      block is method 0, it must equal this oracle's block), "choose" (the whole block must
      equal what the method rule gives, LZ at the level "level=N"), "split" (only whether and
      where the block is split), "level=N", "lz-bwt=K"
      (with "choose": the LZ block must be exactly K bytes longer than the block-sorting
      one, so that a case meant to sit on the rule's edge still does).
      Prints one line per case, "ok NAME ..." or "FAIL NAME: why"; exit status 1 on any FAIL.
  mwm_oracle.py DICT CRC choose FILE LEVEL   prints the method the rule picks for FILE and the
      sizes it compared (slow for large files: it encodes 256 KiB samples both ways).
  mwm_oracle.py DICT CRC decode BLOCK SIZE OUT   decodes one block into OUT.
  mwm_oracle.py DICT CRC dict OUT   writes the decoded starter dictionary to OUT.
  mwm_oracle.py DICT CRC craft DIR   writes blocks the engine's encoder never makes, with
      DIR/list holding "NAME SIZE RESULT" lines: RESULT "ok" (NAME.want holds the bytes),
      "corrupt", "bad-index" or "unknown-method".
DICT is the stored starter stream and CRC the file with its CRC-32 in hex.
"""

import math
import sys
import zlib

M32 = 0xFFFFFFFF


class Corrupt(Exception):
    pass


class UnknownMethod(Exception):
    pass


# ---------------------------------------------------------------------------------------
# Logistic tables.

SQ = [0] * 4096
for _i in range(4096):
    _a = int(0.5 + 4096.0 / (1.0 + math.exp(-(_i - 2048) / 256.0)))
    SQ[_i] = 4095 if _a > 4095 else (1 if _a <= 0 else _a)


def squash(s):
    if s >= 2048:
        return 4095
    if s < -2047:
        return 1
    return SQ[s + 2048]


ST = [None] * 4096
_j = 0
for _s in range(-2047, 2048):
    _v = squash(_s)
    while _j <= _v:
        ST[_j] = _s
        _j += 1
for _k in range(_j, 4096):
    ST[_k] = 2047

assert (SQ[0], SQ[1], SQ[512], SQ[1024], SQ[2047], SQ[2048], SQ[2049], SQ[3072], SQ[4094], SQ[4095]) == (
    1, 1, 10, 74, 2044, 2048, 2052, 4022, 4095, 4095)
assert (ST[0], ST[1], ST[2], ST[1024], ST[2047], ST[2048], ST[2049], ST[3072], ST[4095]) == (
    -2047, -2047, -2025, -281, 0, 0, 1, 282, 2026)

# ---------------------------------------------------------------------------------------
# Binary arithmetic coder.


class Encoder:
    __slots__ = ("x1", "x2", "out")

    def __init__(self):
        self.x1 = 0
        self.x2 = M32
        self.out = bytearray()

    def bit(self, y, p):
        x1 = self.x1
        x2 = self.x2
        xmid = (x1 + ((x2 - x1) * p >> 16)) & M32
        if y:
            x2 = xmid
        else:
            x1 = xmid + 1
        while (x1 ^ x2) & 0xFF000000 == 0:
            self.out.append(x2 >> 24)
            x1 = (x1 << 8) & M32
            x2 = ((x2 << 8) & M32) | 0xFF
        self.x1 = x1
        self.x2 = x2

    def flush(self):
        self.out += self.x1.to_bytes(4, "big")
        return bytes(self.out)


class Decoder:
    __slots__ = ("x1", "x2", "x", "data", "pos")

    def __init__(self, data):
        self.data = data
        self.x1 = 0
        self.x2 = M32
        self.pos = 0
        x = 0
        for _ in range(4):
            x = (x << 8) | self.byte()
        self.x = x

    def byte(self):
        p = self.pos
        self.pos = p + 1
        return self.data[p] if p < len(self.data) else 0

    def bit(self, p):
        x1 = self.x1
        x2 = self.x2
        xmid = (x1 + ((x2 - x1) * p >> 16)) & M32
        if self.x <= xmid:
            y = 1
            x2 = xmid
        else:
            y = 0
            x1 = xmid + 1
        while (x1 ^ x2) & 0xFF000000 == 0:
            x1 = (x1 << 8) & M32
            x2 = ((x2 << 8) & M32) | 0xFF
            self.x = ((self.x << 8) & M32) | self.byte()
        self.x1 = x1
        self.x2 = x2
        return y

    def overrun(self):
        return self.pos > len(self.data) + 8


# ---------------------------------------------------------------------------------------
# x86 filter.


def e8e9(buf, encoding):
    n = len(buf)
    rng = range(n - 5, -1, -1) if encoding else range(0, n - 4)
    for i in rng:
        if buf[i] in (0xE8, 0xE9) and buf[i + 4] in (0x00, 0xFF):
            v = buf[i + 1] | buf[i + 2] << 8 | buf[i + 3] << 16
            v = (v + i if encoding else v - i) & 0xFFFFFF
            buf[i + 1] = v & 255
            buf[i + 2] = v >> 8 & 255
            buf[i + 3] = v >> 16


def x86_count(buf):
    n = len(buf)
    return sum(1 for i in range(n - 4) if buf[i] in (0xE8, 0xE9) and buf[i + 4] in (0x00, 0xFF))


def is_x86(buf):
    n = len(buf)
    return n >= 4096 and n * 3 < x86_count(buf) * 1000


# ---------------------------------------------------------------------------------------
# LZ model: counters, symbol coders, stream decoder.

K_HALF = 32768


class LZState:
    ARRAYS = (("isMatch", 48), ("isRep", 12), ("isRep0", 12), ("isRep1", 12), ("isRep2", 12),
              ("isLong", 48), ("lenNB", 512), ("lenLo", 1024), ("lenRaw", 2048), ("dSlot", 256),
              ("dLo", 1056), ("dMid", 1056), ("dAlign", 16), ("lit", 6144))

    def __init__(self, other=None):
        if other is None:
            self.state = 0
            self.reps = [1, 1, 1, 1]
            for name, n in self.ARRAYS:
                setattr(self, name, [K_HALF] * n)
        else:
            self.state = other.state
            self.reps = list(other.reps)
            for name, _ in self.ARRAYS:
                setattr(self, name, list(getattr(other, name)))


def next_lit(s):
    return 0 if s < 4 else (s - 3 if s <= 9 else s - 6)


def next_match(s):
    return 7 if s < 7 else 10


def next_long(s):
    return 8 if s < 7 else 11


def next_short(s):
    return 9 if s < 7 else 11


class LZCoder:
    """The coder side handed to the symbol coders: an encoder or a decoder, same calls."""

    def __init__(self, enc=None, dec=None):
        self.enc = enc
        self.dec = dec

    def code(self, table, i, y=None):
        p = table[i]
        c = 32 if p < 32 else (65503 if p > 65503 else p)
        if self.dec is not None:
            y = self.dec.bit(c)
        else:
            self.enc.bit(y, c)
        table[i] = p + (((65535 if y else 0) - p) >> 5)
        return y

    def tree(self, table, base, nbits, value=None):
        node = 1
        for k in range(nbits - 1, -1, -1):
            b = None if value is None else (value >> k) & 1
            b = self.code(table, base + node, b)
            node = node * 2 + b
        return node - (1 << nbits)


def bitlen(v):
    return v.bit_length()


def lz_literal(io, st, prev, matchbyte, byte=None):
    lit = st.lit
    base = (prev >> 5) * 768
    node = 1
    i = 0
    if st.state >= 7:
        while i < 8:
            m = (matchbyte >> (7 - i)) & 1
            b = None if byte is None else (byte >> (7 - i)) & 1
            b = io.code(lit, base + 256 + m * 256 + node, b)
            node = node * 2 + b
            i += 1
            if b != m:
                break
    while node < 256:
        b = None if byte is None else (byte >> (7 - i)) & 1
        b = io.code(lit, base + node, b)
        node = node * 2 + b
        i += 1
    st.state = next_lit(st.state)
    return node - 256


def lz_length(io, st, kind, cls, length=None):
    v = None if length is None else length - 1
    nb = io.tree(st.lenNB, (kind * 4 + cls) * 64, 5, None if v is None else bitlen(v))
    if nb == 0:
        return 1
    node = 1
    for n in range(nb - 2, -1, -1):
        b = None if v is None else (v >> n) & 1
        if n >= nb - 4:
            b = io.code(st.lenLo, ((kind * 32 + nb) << 4) + (node & 15), b)
        else:
            b = io.code(st.lenRaw, (kind * 32 + nb) * 32 + n, b)
        node = node * 2 + b
    return node + 1


def lz_dist(io, st, length, d=None):
    ctx = min(max(length - 2, 0), 3)
    slot = io.tree(st.dSlot, ctx * 64, 6, None if d is None else bitlen(d))
    if slot == 0 or slot > 32:
        return 0
    node = 1
    for n in range(slot - 2, -1, -1):
        b = None if d is None else (d >> n) & 1
        if slot <= 6:
            b = io.code(st.dLo, slot * 32 + (node & 31), b)
        elif n >= 4:
            b = io.code(st.dMid, slot * 32 + n, b)
        else:
            b = io.code(st.dAlign, (1 << (3 - n)) + (node & ((1 << (3 - n)) - 1)), b)
        node = node * 2 + b
    return node


def code_lit(io, st, buf, pos):
    io.code(st.isMatch, st.state * 4 + (pos & 3), 0)
    prev = buf[pos - 1] if pos > 0 else 0
    mb = buf[pos - st.reps[0]] if pos >= st.reps[0] else 0
    lz_literal(io, st, prev, mb, buf[pos])


def code_match(io, st, pos, length, dist):
    s = st.state
    io.code(st.isMatch, s * 4 + (pos & 3), 1)
    if dist >= 1:
        io.code(st.isRep, s, 0)
        lz_length(io, st, 0, pos & 3, length)
        lz_dist(io, st, length, dist)
        st.reps = [dist] + st.reps[:3]
        st.state = next_match(s)
        return
    m = -1 - dist
    io.code(st.isRep, s, 1)
    io.code(st.isRep0, s, 1 if m > 0 else 0)
    if m == 0:
        io.code(st.isLong, s * 4 + (pos & 3), 1 if length > 1 else 0)
        if length == 1:
            st.state = next_short(s)
            return
        lz_length(io, st, 1, pos & 3, length)
        st.state = next_long(s)
        return
    io.code(st.isRep1, s, 1 if m > 1 else 0)
    if m >= 2:
        io.code(st.isRep2, s, 1 if m > 2 else 0)
    r = st.reps
    st.reps = [r[m]] + r[:m] + r[m + 1:]
    lz_length(io, st, 1, pos & 3, length)
    st.state = next_long(s)


def decode_lz(stream, size, dictionary, st):
    dec = Decoder(stream)
    io = LZCoder(dec=dec)
    out = bytearray(dictionary)
    pos = len(dictionary)
    end = pos + size
    while pos < end:
        s = st.state
        if io.code(st.isMatch, s * 4 + (pos & 3)) == 0:
            prev = out[pos - 1] if pos > 0 else 0
            mb = out[pos - st.reps[0]] if pos >= st.reps[0] else 0
            out.append(lz_literal(io, st, prev, mb))
            pos += 1
            if pos % 65536 == 0 and dec.overrun():
                raise Corrupt("LZ stream overrun")
            continue
        if io.code(st.isRep, s) == 0:
            length = lz_length(io, st, 0, pos & 3)
            dist = lz_dist(io, st, length)
            st.reps = [dist] + st.reps[:3]
            st.state = next_match(s)
        else:
            if io.code(st.isRep0, s) == 0:
                m = 0
            elif io.code(st.isRep1, s) == 0:
                m = 1
            elif io.code(st.isRep2, s) == 0:
                m = 2
            else:
                m = 3
            if m == 0 and io.code(st.isLong, s * 4 + (pos & 3)) == 0:
                dist = st.reps[0]
                length = 1
                st.state = next_short(s)
            else:
                r = st.reps
                dist = r[m]
                st.reps = [r[m]] + r[:m] + r[m + 1:]
                length = lz_length(io, st, 1, pos & 3)
                st.state = next_long(s)
        if dist < 1 or dist > pos or length < 1 or length > end - pos:
            raise Corrupt("LZ match out of range: distance %d length %d at %d" % (dist, length, pos))
        src = pos - dist
        if dist >= length:
            out += out[src:src + length]
        else:
            for k in range(length):
                out.append(out[src + k])
        pos += length
    if dec.overrun():
        raise Corrupt("LZ stream overrun at the end")
    return bytes(out[len(dictionary):])


class Starter:
    def __init__(self, stream_path, crc_path):
        stream = open(stream_path, "rb").read()
        want = int(open(crc_path).read().split()[0], 16)
        st = LZState()
        self.dictionary = decode_lz(stream, 262144, b"", st)
        if zlib.crc32(self.dictionary) != want:
            raise SystemExit("starter dictionary CRC mismatch")
        st.state = 0
        st.reps = [1, 1, 1, 1]
        self.primed = st

    def state(self):
        return LZState(self.primed)


# ---------------------------------------------------------------------------------------
# Block sorting: transform, inverse, and the coder of the transformed bytes.


def suffix_array(buf):
    """Starting positions of the non-empty suffixes in increasing order (prefix doubling;
    a suffix that is a proper prefix of another sorts first)."""
    n = len(buf)
    rank = list(buf)
    sa = sorted(range(n), key=lambda i: rank[i])
    k = 1
    while True:
        key = [rank[i] * (n + 257) + (rank[i + k] + 1 if i + k < n else 0) for i in range(n)]
        sa.sort(key=key.__getitem__)
        new = [0] * n
        r = 0
        for j in range(1, n):
            if key[sa[j]] != key[sa[j - 1]]:
                r += 1
            new[sa[j]] = r
        rank = new
        if r == n - 1:
            return sa
        k *= 2


def bwt(buf):
    n = len(buf)
    sa = suffix_array(buf)
    L = bytearray([buf[n - 1]])
    primary = None
    row_of = {}
    for idx, v in enumerate(sa):
        row_of[v] = idx + 1
        if v > 0:
            L.append(buf[v - 1])
        else:
            primary = len(L)
    segs = []
    for k in range(1, 16):
        b = n * k // 16
        segs.append(primary if b == 0 else row_of[b])
    return bytes(L), primary, segs


class BadIndex(Exception):
    pass


def unbwt(L, primary, segs):
    n = len(L)
    if primary < 1 or primary > n or len(segs) != 15 or any(i < 1 or i > n for i in segs):
        raise BadIndex("mwm: bad transform index")
    count = [0] * 256
    for c in L:
        count[c] += 1
    start = [0] * 256
    acc = 1
    for c in range(256):
        start[c] = acc
        acc += count[c]
    T = [0] * (n + 1)
    for r in range(n + 1):
        if r == primary:
            continue
        c = L[r] if r < primary else L[r - 1]
        T[r] = start[c] * 256 + c
        start[c] += 1
    out = bytearray(n)
    for s in range(16):
        row = segs[s] if s < 15 else 0
        for pos in range(n * (s + 1) // 16 - 1, n * s // 16 - 1, -1):
            v = T[row]
            out[pos] = v & 255
            row = v >> 8
    return bytes(out)


def run_bucket(run):
    return run if run < 16 else min(31, 12 + run.bit_length() - 1)


class BWTCoder:
    def __init__(self, n):
        self.prev = 0
        self.prev2 = 0
        self.run = 0
        self.hist = 0
        # Counters as two parallel lists (fast, slow).
        self.fAf = [K_HALF] * 8192
        self.fAs = [K_HALF] * 8192
        self.fBf = [K_HALF] * 4096
        self.fBs = [K_HALF] * 4096
        self.fCf = [K_HALF] * 65536
        self.fCs = [K_HALF] * 65536
        self.fw = [16384] * 1024
        row = [16 * squash((j - 16) * 128) for j in range(33)]
        self.fapm = row * 8192
        self.s0f = [K_HALF] * 256
        self.s0s = [K_HALF] * 256
        self.sFf = [K_HALF] * 256
        self.sFs = [K_HALF] * 256
        self.s1f = [K_HALF] * 69632
        self.s1s = [K_HALF] * 69632
        self.sPf = [K_HALF] * 69632
        self.sPs = [K_HALF] * 69632
        lg = n.bit_length() - 1  # floor(log2 0) counts as -1
        self.s2bits = min(max(lg - 1, 8), 16)
        self.s2f = [K_HALF] * (16 << self.s2bits)
        self.s2s = [K_HALF] * (16 << self.s2bits)
        self.sw = [16384] * 32768
        self.sapm = row * 256

    def code_byte(self, io, b=None):
        """Codes (or, with b None, decodes) one byte of L: the run flag, then the symbol."""
        prev = self.prev
        u = run_bucket(self.run)
        ka = u * 256 + prev
        kb = self.hist & 4095
        kc = prev * 256 + self.prev2
        fAf, fAs, fBf, fBs, fCf, fCs = self.fAf, self.fAs, self.fBf, self.fBs, self.fCf, self.fCs
        x = (ST[fAf[ka] >> 4], ST[fAs[ka] >> 4], ST[fBf[kb] >> 4], ST[fBs[kb] >> 4],
             ST[fCf[kc] >> 4], ST[fCs[kc] >> 4], 256)
        ws = ((self.hist & 3) + 4 * u) * 8
        fw = self.fw
        dot = 0
        for i in range(7):
            dot += x[i] * fw[ws + i]
        dot >>= 16
        dot = -2047 if dot < -2047 else (2047 if dot > 2047 else dot)
        fpr = SQ[dot + 2048]
        j = (dot + 2048) >> 7
        w = (dot + 2048) & 127
        fapm = self.fapm
        a0 = fapm[33 * ka + j]
        a1 = fapm[33 * ka + j + 1]
        apm = ((128 - w) * a0 + w * a1) >> 7
        fai = 33 * ka + j + (1 if w >= 64 else 0)
        p = (16 * fpr + 3 * apm) // 4
        p = 32 if p < 32 else (65503 if p > 65503 else p)
        if io.dec is not None:
            y = io.dec.bit(p)
        else:
            y = 1 if b == prev else 0
            io.enc.bit(y, p)
        t = 65535 if y else 0
        fAf[ka] += (t - fAf[ka]) >> 4
        fAs[ka] += (t - fAs[ka]) >> 7
        fBf[kb] += (t - fBf[kb]) >> 4
        fBs[kb] += (t - fBs[kb]) >> 7
        fCf[kc] += (t - fCf[kc]) >> 4
        fCs[kc] += (t - fCs[kc]) >> 7
        err = y * 4096 - fpr
        for i in range(7):
            fw[ws + i] += (x[i] * err * 4 + 32768) >> 16
        fapm[fai] += (y * 65535 - fapm[fai]) >> 6
        if y:
            b = prev
        else:
            b = self.symbol(io, b)
        # push
        if b == prev:
            self.run += 1
            self.hist = (self.hist * 2 + 1) & M32
        else:
            self.prev2 = prev
            self.prev = b
            self.run = 0
            self.hist = (self.hist * 2) & M32
        return b

    def symbol(self, io, b):
        prev, prev2 = self.prev, self.prev2
        bits = self.s2bits
        e = ((prev * 256 + prev2 + 1) * 0x9E3779B1) & M32
        H = (e >> (32 - bits)) * 16
        O = prev * 272
        Q = prev2 * 272
        f = 1
        g = 1
        s0f, s0s, sFf, sFs = self.s0f, self.s0s, self.sFf, self.sFs
        s1f, s1s, s2f, s2s, sPf, sPs = self.s1f, self.s1s, self.s2f, self.s2s, self.sPf, self.sPs
        sw, sapm = self.sw, self.sapm
        wbase = 256 * min(self.run, 7)
        dec = io.dec
        for k in range(8):
            if k == 4:
                hi = f & 15
                g = 1
                O = (prev * 17 + hi + 1) * 16
                Q = (prev2 * 17 + hi + 1) * 16
                H = (((((((hi + 1) * 0x2545F491) & M32) ^ e) * 0x9E3779B1) & M32) >> (32 - bits)) * 16
            xi = O + g
            yi = H + g
            si = Q + g
            x = (ST[s0f[f] >> 4], ST[s0s[f] >> 4], ST[s1f[xi] >> 4], ST[s1s[xi] >> 4],
                 ST[s2f[yi] >> 4], ST[s2s[yi] >> 4], 256, ST[sFf[f] >> 4], ST[sPf[si] >> 4],
                 ST[sPs[si] >> 4])
            ws = (f + wbase) * 16
            dot = 0
            for i in range(10):
                dot += x[i] * sw[ws + i]
            dot >>= 16
            dot = -2047 if dot < -2047 else (2047 if dot > 2047 else dot)
            pr = SQ[dot + 2048]
            j = (dot + 2048) >> 7
            w = (dot + 2048) & 127
            a0 = sapm[33 * f + j]
            a1 = sapm[33 * f + j + 1]
            apm = ((128 - w) * a0 + w * a1) >> 7
            ai = 33 * f + j + (1 if w >= 64 else 0)
            p = (16 * pr + 3 * apm) // 4
            p = 32 if p < 32 else (65503 if p > 65503 else p)
            if dec is not None:
                y = dec.bit(p)
            else:
                y = (b >> (7 - k)) & 1
                io.enc.bit(y, p)
            t = 65535 if y else 0
            s0f[f] += (t - s0f[f]) >> 4
            s0s[f] += (t - s0s[f]) >> 7
            s1f[xi] += (t - s1f[xi]) >> 4
            s1s[xi] += (t - s1s[xi]) >> 7
            s2f[yi] += (t - s2f[yi]) >> 4
            s2s[yi] += (t - s2s[yi]) >> 7
            sPf[si] += (t - sPf[si]) >> 4
            sPs[si] += (t - sPs[si]) >> 7
            sFf[f] += (t - sFf[f]) >> 2
            sFs[f] += (t - sFs[f]) >> 7
            err = y * 4096 - pr
            for i in range(10):
                sw[ws + i] += (x[i] * err * 6 + 32768) >> 16
            sapm[ai] += (y * 65535 - sapm[ai]) >> 6
            f = f * 2 + y
            g = g * 2 + y
        return f & 255


def encode_bwt_output(L):
    c = BWTCoder(len(L))
    io = LZCoder(enc=Encoder())
    for b in L:
        c.code_byte(io, b)
    return io.enc.flush()


def decode_bwt_output(stream, n):
    c = BWTCoder(n)
    dec = Decoder(stream)
    io = LZCoder(dec=dec)
    out = bytearray(n)
    for i in range(n):
        out[i] = c.code_byte(io)
        if i % 65536 == 0 and dec.overrun():
            raise Corrupt("block-sorting stream overrun")
    if dec.overrun():
        raise Corrupt("block-sorting stream overrun at the end")
    return bytes(out)


# ---------------------------------------------------------------------------------------
# LZ encoder: prices, optimal parser, match finder.

PRICE = [0] * 4097
for _i in range(1, 4097):
    PRICE[_i] = int(math.floor(16.0 * -math.log2(_i / 4096.0) + 0.5))
PRICE[0] = PRICE[1]
assert PRICE[0] == 192 and PRICE[4096] == 0


def pbit(p, y):
    c = 32 if p < 32 else (65503 if p > 65503 else p)
    return PRICE[(c if y else 65536 - c) >> 4]


def tree_price(table, base, nbits, value):
    node = 1
    cost = 0
    for k in range(nbits - 1, -1, -1):
        b = (value >> k) & 1
        cost += pbit(table[base + node], b)
        node = node * 2 + b
    return cost


def len_price(st, kind, cls, length):
    v = length - 1
    nb = bitlen(v)
    cost = tree_price(st.lenNB, (kind * 4 + cls) * 64, 5, nb)
    node = 1
    for n in range(nb - 2, -1, -1):
        b = (v >> n) & 1
        if n >= nb - 4:
            cost += pbit(st.lenLo[((kind * 32 + nb) << 4) + (node & 15)], b)
        else:
            cost += pbit(st.lenRaw[(kind * 32 + nb) * 32 + n], b)
        node = node * 2 + b
    return cost


def lit_price(st, byte, prev, matchbyte, matched):
    lit = st.lit
    base = (prev >> 5) * 768
    node = 1
    i = 0
    cost = 0
    if matched:
        while i < 8:
            m = (matchbyte >> (7 - i)) & 1
            b = (byte >> (7 - i)) & 1
            cost += pbit(lit[base + 256 + m * 256 + node], b)
            node = node * 2 + b
            i += 1
            if b != m:
                break
    while node < 256:
        b = (byte >> (7 - i)) & 1
        cost += pbit(lit[base + node], b)
        node = node * 2 + b
        i += 1
    return cost


def dist_tables(st):
    t = [0] * 212
    for ctx in range(4):
        for slot in range(1, 33):
            t[ctx * 33 + slot] = tree_price(st.dSlot, ctx * 64, 6, slot)
    for d in range(1, 64):
        slot = bitlen(d)
        node = 1
        cost = 0
        for n in range(slot - 2, -1, -1):
            b = (d >> n) & 1
            cost += pbit(st.dLo[slot * 32 + (node & 31)], b)
            node = node * 2 + b
        t[132 + d] = cost
    for a in range(16):
        t[196 + a] = tree_price(st.dAlign, 0, 4, a)
    return t


def mantissa(t, d):
    if d < 64:
        return t[132 + d]
    return 16 * (d.bit_length() - 1 - 4) + t[196 + (d & 15)]


class Finder:
    def __init__(self, data, wbits, depth, nice):
        self.data = data
        n = len(data)
        window = 1 << wbits
        while window > 4096 and n <= window // 2:
            window //= 2
        self.mask = window - 1
        self.hb = min(max(bitlen(n), 12), 20)
        self.head = [-1] * (1 << self.hb)
        self.h3 = [0] * 65536
        self.son = [-1] * (2 * window)
        self.depth = depth
        self.nice = nice

    def find(self, p, discard=False):
        data = self.data
        ms = []
        v = data[p] | data[p + 1] << 8 | data[p + 2] << 16 | data[p + 3] << 24
        k3 = ((((v << 8) & M32) * 0x9E3779B1) & M32) >> 16
        cand = self.h3[k3] - 1
        self.h3[k3] = p + 1
        if cand >= 0 and p - cand < 16384 and data[cand:cand + 3] == data[p:p + 3] and not discard:
            ms.append((3, p - cand))
        k4 = ((v * 0x9E3779B1) & M32) >> (32 - self.hb)
        b = self.head[k4]
        self.head[k4] = p
        nlim = min(self.nice, len(data) - p)
        son = self.son
        mask = self.mask
        lo = 2 * (p & mask)  # the smaller link
        hi = lo + 1  # the greater link
        len_lo = len_hi = 0
        best = 3
        count = self.depth
        while count > 0 and b >= 0 and p - b < mask:
            count -= 1
            f = min(len_lo, len_hi)
            while f < nlim and data[b + f] == data[p + f]:
                f += 1
            if f > best:
                if not discard:
                    ms.append((f, p - b))
                best = f
            bi = 2 * (b & mask)
            if f >= nlim:
                son[lo] = son[bi]
                son[hi] = son[bi + 1]
                return ms
            if data[b + f] < data[p + f]:
                son[lo] = b
                lo = bi + 1
                b = son[bi + 1]
                len_lo = f
            else:
                son[hi] = b
                hi = bi
                b = son[bi]
                len_hi = f
        son[lo] = -1
        son[hi] = -1
        return ms

    def skip_range(self, p0, p1):
        """find(p, discard) for p from p0 to p1 - 1; the same steps, written for speed."""
        data = self.data
        n = len(data)
        h3, head, son = self.h3, self.head, self.son
        mask, nice, depth = self.mask, self.nice, self.depth
        shift = 32 - self.hb
        for p in range(p0, p1):
            v = data[p] | data[p + 1] << 8 | data[p + 2] << 16 | data[p + 3] << 24
            h3[((((v << 8) & M32) * 0x9E3779B1) & M32) >> 16] = p + 1
            k4 = ((v * 0x9E3779B1) & M32) >> shift
            b = head[k4]
            head[k4] = p
            nlim = n - p
            if nlim > nice:
                nlim = nice
            lo = 2 * (p & mask)
            hi = lo + 1
            len_lo = len_hi = 0
            count = depth
            while count > 0 and b >= 0 and p - b < mask:
                count -= 1
                f = len_lo if len_lo < len_hi else len_hi
                while f < nlim and data[b + f] == data[p + f]:
                    f += 1
                bi = 2 * (b & mask)
                if f >= nlim:
                    son[lo] = son[bi]
                    son[hi] = son[bi + 1]
                    break
                if data[b + f] < data[p + f]:
                    son[lo] = b
                    lo = bi + 1
                    b = son[lo]
                    len_lo = f
                else:
                    son[hi] = b
                    hi = bi
                    b = son[hi]
                    len_hi = f
            else:
                son[lo] = -1
                son[hi] = -1


INF = 0x3FFFFFFF
_finder_cache = {}


def encode_lz(buf, dictionary, st, depth, nice, wbits):
    enc = Encoder()
    io = LZCoder(enc=enc)
    data = bytes(dictionary) + bytes(buf)
    D = len(dictionary)
    T = len(data)
    if len(buf) < 64:
        for p in range(D, T):
            code_lit(io, st, data, p)
        return enc.flush()
    fd = Finder(data, wbits, depth, nice)
    p = 0
    # Inserting the dictionary is the slow part here; the positions whose searches read
    # only dictionary bytes leave the same structures for every buffer, so keep them.
    key = (id(dictionary), len(dictionary), depth, nice, fd.hb, fd.mask)
    if D > nice and T - D >= nice:
        if key not in _finder_cache:
            fd.skip_range(0, D - nice + 1)
            _finder_cache[key] = (list(fd.head), list(fd.h3), list(fd.son))
        p = D - nice + 1
        head, h3, son = _finder_cache[key]
        fd.head, fd.h3, fd.son = list(head), list(h3), list(son)
    fd.skip_range(p, min(D, T - 7))
    N = nice
    nn = N + 4098
    cost = [0] * nn
    nml = [0] * nn
    ndist = [0] * nn
    nstate = [0] * nn
    nreps = [None] * nn
    pair = [0] * 65536
    j = D
    while j < T - 8:
        lp = [[[0] * (N + 2) for _ in range(4)] for _ in range(2)]
        for kind in range(2):
            for c in range(4):
                row = lp[kind][c]
                for L in range(2, N + 2):
                    row[L] = len_price(st, kind, c, L)
        dt = dist_tables(st)
        cost[0] = 0
        nstate[0] = st.state
        nreps[0] = list(st.reps)
        last_set = 0
        limit = min(T - j - 8, 4096)
        k = 0
        end = None
        while k < limit:
            p = j + k
            while last_set < min(k + N + 1, nn - 1):
                last_set += 1
                cost[last_set] = INF
            if k > 0:
                ml = nml[k]
                d = ndist[k]
                if ml == 0:
                    nstate[k] = next_lit(nstate[k - 1])
                    nreps[k] = nreps[k - 1]
                elif d >= 0:
                    src = nreps[k - ml]
                    nreps[k] = [d, src[0], src[1], src[2]]
                    nstate[k] = next_match(nstate[k - ml])
                elif ml == 1:
                    nreps[k] = nreps[k - 1]
                    nstate[k] = next_short(nstate[k - 1])
                else:
                    src = nreps[k - ml]
                    m = -1 - d
                    nreps[k] = [src[m]] + src[:m] + src[m + 1:]
                    nstate[k] = next_long(nstate[k - ml])
            s = nstate[k]
            R = nreps[k]
            c = p & 3
            ck = cost[k]
            im = st.isMatch[s * 4 + c]
            # literal
            prevb = data[p - 1] if p > 0 else 0
            mb = data[p - R[0]] if p >= R[0] else 0
            x = ck + pbit(im, 0) + lit_price(st, data[p], prevb, mb, s >= 7)
            if x < cost[k + 1]:
                cost[k + 1] = x
                nml[k + 1] = 0
                ndist[k + 1] = 0
            E = ck + pbit(im, 1)
            # single-byte repeat
            if R[0] <= p and data[p] == data[p - R[0]]:
                x = E + pbit(st.isRep[s], 1) + pbit(st.isRep0[s], 0) + pbit(st.isLong[s * 4 + c], 0)
                if x < cost[k + 1]:
                    cost[k + 1] = x
                    nml[k + 1] = 1
                    ndist[k + 1] = -1
            longest_rep = 0
            lim_len = min(N, T - p)
            for m in range(4):
                r = R[m]
                if r <= p and data[p] == data[p - r] and data[p + 1] == data[p + 1 - r]:
                    i = 2
                    while i < lim_len and data[p + i] == data[p + i - r]:
                        i += 1
                    if i > longest_rep:
                        longest_rep = i
                    base = E + pbit(st.isRep[s], 1) + pbit(st.isRep0[s], 1 if m > 0 else 0)
                    if m == 0:
                        base += pbit(st.isLong[s * 4 + c], 1)
                    else:
                        base += pbit(st.isRep1[s], 1 if m > 1 else 0)
                        if m >= 2:
                            base += pbit(st.isRep2[s], 1 if m > 2 else 0)
                    row = lp[1][c]
                    for L in range(2, i + 1):
                        x = base + row[L]
                        if x < cost[k + L]:
                            cost[k + L] = x
                            nml[k + L] = L
                            ndist[k + L] = -1 - m
            M = E + pbit(st.isRep[s], 0)
            key = data[p] * 256 + data[p + 1]
            q = pair[key] - 1
            if q >= 0:
                d = p - q
                if d <= 256 and d not in R:
                    x = M + lp[0][c][2] + dt[bitlen(d)] + mantissa(dt, d)
                    if x < cost[k + 2]:
                        cost[k + 2] = x
                        nml[k + 2] = 2
                        ndist[k + 2] = d
            pair[key] = p + 1
            J = 2
            row = lp[0][c]
            for (l, d) in fd.find(p):
                if d not in R:
                    mt = mantissa(dt, d)
                    sl = bitlen(d)
                    Dx = [dt[ctx * 33 + sl] + mt for ctx in range(4)]
                    for L in range(J + 1, l + 1):
                        x = M + row[L] + Dx[min(L - 2, 3)]
                        if x < cost[k + L]:
                            cost[k + L] = x
                            nml[k + L] = L
                            ndist[k + L] = d
                J = l
            t = max(longest_rep, J, 2)
            if t >= N:
                end = k + t
                break
            k += 1
        last_k = k if end is not None else limit - 1
        if end is None:
            end = limit
        ops = []
        x = end
        while x > 0:
            ml = nml[x]
            if ml == 0:
                ops.append((x - 1, 0, 0))
                x -= 1
            else:
                ops.append((x - ml, ml, ndist[x]))
                x -= ml
        for (i, ml, d) in reversed(ops):
            if ml == 0:
                code_lit(io, st, data, j + i)
            else:
                code_match(io, st, j + i, ml, d)
        fd.skip_range(j + last_k + 1, min(j + end, T - 8))
        for q in range(j + last_k + 1, min(j + end, T - 8)):
            pair[data[q] * 256 + data[q + 1]] = q + 1
        j += end
    while j < T:
        code_lit(io, st, data, j)
        j += 1
    return enc.flush()


# ---------------------------------------------------------------------------------------
# Blocks.


class Unsupported(Exception):
    pass


def uvarint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def read_uvarint(data, pos):
    v = 0
    for k in range(10):
        if pos >= len(data):
            raise Corrupt("uvarint runs past the end")
        b = data[pos]
        pos += 1
        if k == 9 and b > 1:
            raise Corrupt("uvarint over 64 bits")
        v |= (b & 0x7F) << (7 * k)
        if b < 0x80:
            return v, pos
    raise Corrupt("uvarint of more than 10 bytes")


def params(level):
    return {1: (4, 32), 3: (24, 128)}.get(level, (8, 64))


_bwt_blocks = {}


def encode_bwt_block(buf):
    buf = bytes(buf)
    if buf not in _bwt_blocks:
        L, primary, segs = bwt(buf)
        _bwt_blocks[buf] = (b"\x00" + uvarint(primary) + b"".join(uvarint(i) for i in segs) +
                            encode_bwt_output(L))
    return _bwt_blocks[buf]


def encode_lz_block(buf, method, level, starter):
    depth, nice = params(level)
    data = bytearray(buf)
    if method == 2:
        e8e9(data, True)
    return bytes([method]) + encode_lz(data, starter.dictionary, starter.state(), depth, nice, 25)


def choose(buf, level, starter, want_block=True):
    """The method rule for a buffer that is not split. Gives (method, block or None, why,
    LZ block length minus block-sorting block length or None)."""
    n = len(buf)
    if n == 0:
        return 1, b"\x01", "empty", None
    if n >= 4096 and is_x86(buf):
        return 2, encode_lz_block(buf, 2, level, starter) if want_block else None, "x86", None
    if n <= 524288:
        b0 = encode_bwt_block(buf)
        b1 = encode_lz_block(buf, 1, level, starter)
        why = "block sorting %d, LZ %d" % (len(b0), len(b1))
        diff = len(b1) - len(b0)
        return (1, b1, why, diff) if len(b1) < len(b0) else (0, b0, why, diff)
    B = Z = 0
    for i in range(2):
        s = (n - 262144) * (2 * i + 1) // 4
        sample = bytes(buf[s:s + 262144])
        B += len(encode_bwt_output(bwt(sample)[0]))
        Z += len(encode_lz(sample, b"", LZState(), 8, 48, 20))
    why = "sampled: block sorting %d, LZ %d, threshold %d" % (B, Z, B + B // 100)
    if Z < B + B // 100:
        return 1, encode_lz_block(buf, 1, level, starter) if want_block else None, why, None
    return 0, encode_bwt_block(buf) if want_block else None, why, None


def entropy(b):
    L = len(b)
    cnt = [0] * 256
    for x in b:
        cnt[x] += 1
    return sum(-(c / L) * math.log2(c / L) for c in cnt if c)


def split_runs(buf):
    n = len(buf)
    if n < 524288:
        return None
    chunks = (n + 65535) // 65536
    cls = []
    for i in range(chunks):
        c = buf[i * 65536:(i + 1) * 65536]
        cls.append(len(c) == 65536 and entropy(c) > 7.9)
    a = sum(cls)
    if not (a * 20 >= chunks and chunks * 19 >= a * 20):
        return None
    runs = [0]
    cur = False
    for i in range(chunks):
        if cls[i] != cur:
            runs.append(0)
            cur = cls[i]
        runs[-1] += min(65536, n - i * 65536)
    return runs


def decode_block(block, size, starter, inner=False):
    if len(block) == 0:
        raise Corrupt("empty block")
    if size == 0:
        return b""
    method = block[0]
    if method in (1, 2):
        out = bytearray(decode_lz(block[1:], size, starter.dictionary, starter.state()))
        if method == 2:
            e8e9(out, False)
        return bytes(out)
    if method == 3:
        if inner:
            raise Corrupt("split block inside a split block")
        return decode_split(block, size, starter)
    if method >= 4:
        raise UnknownMethod("mwm: unknown block method")
    primary, pos = read_uvarint(block, 1)
    segs = []
    for _ in range(15):
        v, pos = read_uvarint(block, pos)
        if v > size:
            raise Corrupt("segment index past the size")
        segs.append(v)
    if primary > size:
        raise Corrupt("primary index past the size")
    L = decode_bwt_output(block[pos:], size)
    return unbwt(L, primary, segs)


def parse_split(block, size):
    count, pos = read_uvarint(block, 1)
    if count > size // 65536 + 2:
        raise Corrupt("too many runs")
    runs = []
    for _ in range(count):
        v, pos = read_uvarint(block, pos)
        if v > size:
            raise Corrupt("run longer than the size")
        runs.append(v)
    inner_size = sum(runs[0::2])
    m, pos = read_uvarint(block, pos)
    if sum(runs) != size or m > len(block) - pos:
        raise Corrupt("runs do not add up or the inner block is too long")
    inner = block[pos:pos + m]
    pos += m
    if pos >= len(block):
        raise Corrupt("no flag byte")
    return runs, inner_size, inner, block[pos], block[pos + 1:]


def decode_split(block, size, starter):
    runs, f, inner, flag, rest = parse_split(block, size)
    ibuf = decode_block(inner, f, starter, inner=True)
    if flag == 1:
        raise Unsupported("the rest is an mwf stream")
    if len(rest) != size - f:
        raise Corrupt("rest of the wrong size")
    out = bytearray()
    a = b = 0
    for i, r in enumerate(runs):
        if i % 2 == 0:
            out += ibuf[a:a + r]
            a += r
        else:
            out += rest[b:b + r]
            b += r
    return bytes(out)


# ---------------------------------------------------------------------------------------
# Blocks that are valid, or exactly invalid, by the format but that the engine's own encoder
# never writes: lengths past any nice length, every repeat slot, copies from the dictionary,
# small split blocks, cut streams.


def craft_lz(ops, starter):
    """An LZ block (method 1) coding ops, and the bytes it stands for, built by plain copying
    apart from the decoder. ops: ("lit", bytes) or ("match", length, distance) with distance
    >= 1 for a normal match and -1 - m for repeat distance m."""
    st = starter.state()
    io = LZCoder(enc=Encoder())
    data = bytearray(starter.dictionary)
    D = len(data)
    for op in ops:
        if op[0] == "lit":
            for b in op[1]:
                data.append(b)
                code_lit(io, st, data, len(data) - 1)
            continue
        _, length, dist = op
        pos = len(data)
        d = dist if dist >= 1 else st.reps[-1 - dist]
        code_match(io, st, pos, length, dist)
        for k in range(length):
            data.append(data[pos - d + k])
    return b"\x01" + io.enc.flush(), bytes(data[D:])


def crafted(starter):
    """(name, block, size) for the engine's decoder; the expected result is this oracle's."""
    D = len(starter.dictionary)
    out = []
    ops = [("lit", b"abc"), ("match", 300, 3), ("lit", b"Z"), ("match", 5000, -1),
           ("match", 1000, D + 5304), ("match", 1, -1), ("match", 20, -2), ("match", 2, 7),
           ("match", 5, -3), ("match", 70000, -4), ("lit", b"end"), ("match", 10, 40000)]
    # Long lengths again, so that their counters are used after an update too.
    for i in range(12):
        ops += [("lit", b"%d" % i), ("match", 260 + 37 * i, -1 - i % 4), ("match", 3000 + i, 1 + i)]
    block, want = craft_lz(ops, starter)
    got = decode_block(block, len(want), starter)
    assert got == want, "the LZ decoder disagrees with plain copying"
    out.append(("lz-long", block, len(want)))
    out.append(("lz-short-size", block, len(want) - 5))  # the last match runs past the end
    for cut in range(0, 13):
        out.append(("lz-cut-%d" % cut, block[:len(block) - cut], len(want)))
    far, _ = craft_lz([("lit", b"x"), ("match", 4, D + 2)], starter)
    out.append(("lz-past-start", far, 5))
    text = b"a block of text, sorted and coded; " * 6
    bw = encode_bwt_block(text)
    for cut in range(0, 13):
        out.append(("bwt-cut-%d" % cut, bw[:len(bw) - cut], len(text)))
    primary, pos = read_uvarint(bw, 1)
    segs = []
    for _ in range(15):
        v, pos = read_uvarint(bw, pos)
        segs.append(v)

    def method0(primary, segs, head=None):
        head = head if head is not None else uvarint(primary)
        return b"\x00" + head + b"".join(uvarint(i) for i in segs) + bw[pos:]

    n = len(text)
    out.append(("bwt-primary-0", method0(0, segs), n))
    out.append(("bwt-primary-past-size", method0(n + 1, segs), n))
    out.append(("bwt-segment-0", method0(primary, segs[:3] + [0] + segs[4:]), n))
    out.append(("bwt-segment-past-size", method0(primary, segs[:3] + [n + 1] + segs[4:]), n))
    out.append(("bwt-long-uvarint", method0(0, segs, b"\x80" * 10 + b"\x00"), n))
    out.append(("bwt-padded-uvarint", method0(0, segs, bytes([primary | 0x80, 0x80, 0x00])), n))
    out.append(("empty-block", b"", 0))
    out.append(("size-0", b"\x07 anything", 0))
    out.append(("method-4", b"\x04" + bw[1:], len(text)))
    inner, ibuf = craft_lz([("lit", b"0123456789")], starter)
    rest = bytes(range(200, 256)) * 17 + bytes(38)
    assert len(rest) == 990
    for flag in (0, 2):
        out.append(("split-small-flag%d" % flag, b"\x03\x02" + uvarint(10) + uvarint(990) +
                    uvarint(len(inner)) + inner + bytes([flag]) + rest, 1000))
    out.append(("split-empty-run0", b"\x03\x02\x00" + uvarint(1000) + b"\x01\x01\x00" + rest + ibuf, 1000))
    inner, ibuf = craft_lz([("lit", b"head" * 25), ("match", 69700, 1)], starter)
    out.append(("split-three-runs", b"\x03\x03" + uvarint(100) + uvarint(200) + uvarint(69700) +
                uvarint(len(inner)) + inner + b"\x00" + rest[:200], 70000))
    out.append(("split-too-many-runs", b"\x03\x04" + uvarint(100) + uvarint(200) + uvarint(69700) +
                uvarint(0) + uvarint(len(inner)) + inner + b"\x00" + rest[:200], 70000))
    out.append(("split-inner-split", b"\x03\x02" + uvarint(10) + uvarint(990) + b"\x01\x03\x00" + rest,
                1000))
    return out


# ---------------------------------------------------------------------------------------
# Command line.


def check_case(name, orig, block, flags, starter):
    level = 2
    for fl in flags:
        if fl.startswith("level="):
            level = int(fl[6:])
    notes = ["method %d" % block[0]] if block else []
    if "decode" in flags:
        try:
            got = decode_block(block, len(orig), starter)
        except (Corrupt, BadIndex, UnknownMethod, Unsupported) as e:
            return "FAIL %s: decoding: %s" % (name, e)
        if got != orig:
            diff = next((i for i in range(len(orig)) if got[i] != orig[i]), None)
            return "FAIL %s: decoded bytes differ from the original, first at %s" % (name, diff)
        notes.append("decoded")
    if "choose" in flags:
        runs = split_runs(orig)
        if runs is not None:
            if block[0] != 3:
                return "FAIL %s: expected a split block (runs %s), got method %d" % (name, runs, block[0])
            got_runs, f, inner, flag, rest = parse_split(block, len(orig))
            if got_runs != runs:
                return "FAIL %s: runs %s, expected %s" % (name, got_runs, runs)
            ibuf = b"".join(orig[sum(runs[:i]):sum(runs[:i + 1])] for i in range(0, len(runs), 2))
            obuf = b"".join(orig[sum(runs[:i]):sum(runs[:i + 1])] for i in range(1, len(runs), 2))
            m, want, why, _ = choose(ibuf, level, starter)
            if inner != want:
                return "FAIL %s: inner block (method %d, %d bytes) differs from the expected method %d (%s)" % (
                    name, inner[0], len(inner), m, why)
            if flag != 1 and rest != obuf:
                return "FAIL %s: stored rest differs" % name
            notes.append("split as expected, inner method %d (%s), rest flag %d" % (m, why, flag))
        else:
            m, want, why, diff = choose(orig, level, starter)
            for fl in flags:
                if fl.startswith("lz-bwt=") and diff != int(fl[7:]):
                    return "FAIL %s: the case no longer has LZ minus block sorting = %s (%s)" % (
                        name, fl[7:], why)
            if block != want:
                return "FAIL %s: expected method %d (%s, %d bytes), got method %d, %d bytes%s" % (
                    name, m, why, len(want), block[0], len(block),
                    ", same method but other bytes" if block[0] == m else "")
            notes.append("as expected (%s)" % why)
    elif "split" in flags:
        runs = split_runs(orig)
        if runs is None:
            if block[0] == 3:
                return "FAIL %s: split, but the rule does not split this buffer" % name
            notes.append("not split, as expected")
        else:
            if block[0] != 3:
                return "FAIL %s: expected a split block (runs %s), got method %d" % (name, runs, block[0])
            got_runs, f, inner, flag, rest = parse_split(block, len(orig))
            if got_runs != runs:
                return "FAIL %s: runs %s, expected %s" % (name, got_runs, runs)
            notes.append("split as expected, runs %s, inner method %d, rest flag %d" % (runs, inner[0], flag))
    elif "bwt" in flags and len(orig) > 0 and block[0] in (0, 1):
        want = encode_bwt_block(orig)
        if block[0] == 0 and block != want:
            return "FAIL %s: block-sorting block differs from the expected one (%d vs %d bytes)" % (
                name, len(block), len(want))
        if block[0] == 1 and not len(block) < len(want):
            return "FAIL %s: LZ block of %d bytes chosen over a block-sorting block of %d" % (
                name, len(block), len(want))
        notes.append("block sorting %d bytes" % len(want))
    return "ok %s: %s" % (name, ", ".join(notes))


def main(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    starter = Starter(argv[1], argv[2])
    cmd = argv[3]
    if cmd == "check":
        bad = 0
        for line in open(argv[4]):
            parts = line.split()
            if not parts:
                continue
            name, orig_path, block_path = parts[:3]
            flags = parts[3].split(",") if len(parts) > 3 else ["decode"]
            orig = open(orig_path, "rb").read()
            block = open(block_path, "rb").read()
            res = check_case(name, orig, block, flags, starter)
            print(res, flush=True)
            bad += res.startswith("FAIL")
        return 1 if bad else 0
    if cmd == "choose":
        buf = open(argv[4], "rb").read()
        level = int(argv[5]) if len(argv) > 5 else 2
        runs = split_runs(buf)
        if runs is not None:
            print("3 split, runs %s" % runs)
            return 0
        m, _, why, _ = choose(buf, level, starter, want_block=False)
        print("%d %s" % (m, why))
        return 0
    if cmd == "craft":
        lst = []
        for name, block, size in crafted(starter):
            open("%s/%s.block" % (argv[4], name), "wb").write(block)
            try:
                res = decode_block(block, size, starter)
                open("%s/%s.want" % (argv[4], name), "wb").write(res)
                lst.append("%s %d ok" % (name, size))
            except (Corrupt, BadIndex, UnknownMethod) as e:
                kind = {BadIndex: "bad-index", UnknownMethod: "unknown-method"}.get(type(e), "corrupt")
                lst.append("%s %d %s" % (name, size, kind))
        open("%s/list" % argv[4], "w").write("\n".join(lst) + "\n")
        return 0
    if cmd == "dict":
        open(argv[4], "wb").write(starter.dictionary)
        return 0
    if cmd == "decode":
        out = decode_block(open(argv[4], "rb").read(), int(argv[5]), starter)
        open(argv[6], "wb").write(out)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
