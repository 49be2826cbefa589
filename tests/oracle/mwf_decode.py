#!/usr/bin/env python3
"""An mwf stream decoder written apart from the product, as a test oracle.

It follows the stream format directly and favours plainness over speed: bits are read
one field at a time, codes are matched by walking their lengths, matches are copied a
byte at a time. A misreading of the format shared by the product's encoder and decoder
survives every round trip; this second reading is there to catch it.

Usage:
  mwf_decode.py STREAM SIZE [OUT]   decode one stream; exit 0 and write the bytes to OUT
                                    (standard output when absent), or print "corrupt"
                                    and exit 1.
  mwf_decode.py --batch             read lines "STREAM SIZE OUT" from standard input and
                                    print one line per stream: "ok MODES" or "corrupt",
                                    where MODES lists each coded byte stream kind with the
                                    modes it used and the class counts of mode 4, e.g.
                                    "lit=0,4 tok=2 off=1 classes=4".
"""

import sys


class Corrupt(Exception):
    pass


KINDS = ("lit", "tok", "off", "align", "ext")
# What a decode reports: the modes of each kind of coded byte stream, and under "classes"
# the class counts of the mode-4 streams.
REPORT = KINDS + ("classes",)


def fail(why):
    raise Corrupt(why)


class Bytes:
    """A read position over the stream; every read is checked against the end."""

    def __init__(self, data, pos=0):
        self.data = data
        self.pos = pos

    def left(self):
        return len(self.data) - self.pos

    def byte(self, what):
        if self.pos >= len(self.data):
            fail("missing " + what)
        b = self.data[self.pos]
        self.pos += 1
        return b

    def take(self, n, what):
        if n > self.left():
            fail(what + " cut short")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def uvarint(self, what):
        value = 0
        for i in range(10):
            b = self.byte(what)
            if i == 9 and b > 1:
                fail("over-long " + what)
            value |= (b & 0x7F) << (7 * i)
            if b < 0x80:
                return value
        fail("over-long " + what)  # not reached: a tenth byte above 1 fails above


class Bits:
    """LSB-first bit stream over a fixed byte string; reads past its end give zeros."""

    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0  # bits consumed

    def peek(self, k):
        first = self.pos >> 3
        last = (self.pos + k + 7) >> 3
        chunk = self.data[first:last]
        chunk += bytes(last - first - len(chunk))
        return (int.from_bytes(chunk, "little") >> (self.pos & 7)) & ((1 << k) - 1)

    def read(self, k):
        v = self.peek(k)
        self.pos += k
        return v

    def within(self):
        return self.pos <= 8 * len(self.data)


def code_lengths(src):
    """A code-length table: byte S, then the 4-bit lengths of symbols 0..S, two a byte."""
    top = src.byte("table size")
    packed = src.take((top + 2) // 2, "length table")
    lengths = []
    for s in range(top + 1):
        b = packed[s // 2]
        lengths.append(b & 15 if s % 2 == 0 else b >> 4)
    for n in lengths:
        if n > 11:
            fail("code length above 11")
    kraft = sum(1 << (11 - n) for n in lengths if n)
    if kraft < 1 or kraft > 2048:
        fail("Kraft sum out of range")
    return lengths


def prefix_code(lengths):
    """Canonical codes: shorter codes first, equal lengths in symbol order. Gives a map
    from (length, bits as read from the stream, first bit lowest) to the symbol."""
    count = [0] * 16
    for n in lengths:
        if n:
            count[n] += 1
    first = [0] * 16
    code = 0
    for n in range(1, 16):
        code = (code + count[n - 1]) << 1
        first[n] = code
    table = {}
    for sym, n in enumerate(lengths):
        if not n:
            continue
        c = first[n]
        first[n] += 1
        # The code's most significant bit is sent first, so it lands in the lowest bit.
        read = 0
        for i in range(n):
            read |= ((c >> (n - 1 - i)) & 1) << i
        table[(n, read)] = sym
    return table


def next_symbol(bits, table):
    window = bits.peek(11)
    for n in range(1, 12):
        sym = table.get((n, window & ((1 << n) - 1)))
        if sym is not None:
            bits.pos += n
            return sym
    return 0  # no code starts with these bits: symbol 0, nothing consumed


def decode_part(data, count, pick):
    """count symbols from one bit stream; pick(previous symbol) gives the code to use."""
    bits = Bits(data)
    out = bytearray()
    prev = 0
    for _ in range(count):
        prev = next_symbol(bits, pick(prev))
        out.append(prev)
    if not bits.within():
        fail("bit stream read past its length")
    return out


def four_parts(src, n, pick):
    q = (n + 3) // 4
    if 3 * q > n:
        fail("four-way split with an empty tail")
    sizes = [src.uvarint("part length") for _ in range(4)]
    if sum(sizes) > src.left():
        fail("parts cut short")
    counts = [q, q, q, n - 3 * q]
    out = bytearray()
    for size, count in zip(sizes, counts):
        out += decode_part(src.take(size, "part"), count, pick)
    return out


def coded_stream(src, n, kind, seen):
    """One coded byte stream of n bytes; kind names it in the report kept in seen."""
    mode = src.byte("mode byte")
    seen[kind].add(mode)
    if mode == 0:
        if n == 0:
            return bytearray()
        if src.uvarint("raw length") != n:
            fail("raw length differs")
        return bytearray(src.take(n, "raw stream"))
    if mode == 2:
        return bytearray([src.byte("repeated byte")]) * n
    if mode == 1:
        table = prefix_code(code_lengths(src))
        size = src.uvarint("bit stream length")
        return decode_part(src.take(size, "bit stream"), n, lambda prev: table)
    if mode == 3:
        table = prefix_code(code_lengths(src))
        return four_parts(src, n, lambda prev: table)
    if mode == 4 and kind in ("lit", "tok", "off"):
        k = src.byte("class count")
        if k < 2 or k > 8:
            fail("class count out of range")
        seen["classes"].add(k)
        width = 1 if k == 2 else 2 if k <= 4 else 3
        bits = Bits(src.take(32 * width, "class map"))
        classes = [bits.read(width) for _ in range(256)]
        if any(c >= k for c in classes):
            fail("class map entry out of range")
        tables = [prefix_code(code_lengths(src)) for _ in range(k)]
        return four_parts(src, n, lambda prev: tables[classes[prev]])
    fail("bad mode %d" % mode)


def decode(stream, size, seen=None):
    if seen is None:
        seen = {k: set() for k in REPORT}
    src = Bytes(stream)
    total = src.uvarint("size")
    if total != size:
        fail("size differs from the caller's")
    out = bytearray()
    reps = [1, 4, 8]
    while len(out) < total:
        room = total - len(out)
        seqs = src.uvarint("sequence count")
        nlits = src.uvarint("literal count")
        noffs = src.uvarint("offset count")
        if seqs > room or nlits > room or noffs > seqs or seqs > noffs + 1:
            fail("segment header out of range")
        lits = coded_stream(src, nlits, "lit", seen)
        toks = coded_stream(src, seqs, "tok", seen)
        offs = coded_stream(src, noffs, "off", seen)
        align = coded_stream(src, sum(1 for c in offs if c >= 7), "align", seen)
        raw = Bits(src.take(src.uvarint("raw-bit length"), "raw-bit field"))
        xlen = src.uvarint("extension length")
        if xlen > 2 * total + 10:
            fail("extension stream too long")
        ext = Bytes(bytes(coded_stream(src, xlen, "ext", seen)))

        def extension():
            v = ext.uvarint("extension value")
            if v > total:
                fail("extension value above the size")
            return v

        lit_at = 0
        align_at = 0
        for i, t in enumerate(toks):
            run = t & 15
            if run == 15:
                run = 15 + extension()
            if run > len(lits) - lit_at or run > total - len(out):
                fail("literal run too long")
            out += lits[lit_at:lit_at + run]
            lit_at += run
            if i >= noffs:
                if len(out) != total:
                    fail("a sequence without match before the end")
                continue
            length = (t >> 4) + 3
            if length == 18:
                length = 18 + extension()
            c = offs[i]
            if c == 0:
                pass
            elif c == 1:
                reps = [reps[1], reps[0], reps[2]]
            elif c == 2:
                reps = [reps[2], reps[0], reps[1]]
            elif c <= 6:
                reps = [(1 << (c - 3)) + raw.read(c - 3), reps[0], reps[1]]
            elif c <= 34:
                if align_at >= len(align):
                    fail("alignment stream used up")
                d = (1 << (c - 3)) | (raw.read(c - 7) << 4) | align[align_at]
                align_at += 1
                reps = [d, reps[0], reps[1]]
            else:
                fail("offset code above 34")
            d = reps[0]
            if d < 1 or d > len(out):
                fail("offset outside the output")
            if length > total - len(out):
                fail("match runs past the size")
            for _ in range(length):
                out.append(out[-d])
        if lit_at != len(lits):
            fail("literals left over")
        if not raw.within():
            fail("raw bits read past the field")
    return bytes(out)


def describe(seen):
    return " ".join("%s=%s" % (k, ",".join(str(m) for m in sorted(seen[k]))) for k in REPORT if seen[k])


def main(argv):
    if len(argv) >= 2 and argv[1] == "--batch":
        for line in sys.stdin:
            if not line.strip():
                continue
            path, size, dest = line.split()
            seen = {k: set() for k in REPORT}
            try:
                with open(path, "rb") as f:
                    data = decode(f.read(), int(size), seen)
            except Corrupt:
                print("corrupt")
                continue
            with open(dest, "wb") as f:
                f.write(data)
            print("ok", describe(seen))
        return 0
    if len(argv) not in (3, 4):
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], "rb") as f:
        stream = f.read()
    try:
        data = decode(stream, int(argv[2]))
    except Corrupt as e:
        print("corrupt:", e)
        return 1
    if len(argv) == 4:
        with open(argv[3], "wb") as f:
            f.write(data)
    else:
        sys.stdout.buffer.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
