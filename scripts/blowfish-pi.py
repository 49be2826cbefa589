#!/usr/bin/env python3
# Prints the initial Blowfish state for src/keys/blowfish.cpp: the hexadecimal
# digits of the fractional part of pi, 8 to a word, 18 words for the P-array
# and then 4 x 256 for the S-boxes. Machin's formula in integer arithmetic.
WORDS = 18 + 4 * 256
DIGITS = WORDS * 8
GUARD = 16
ONE = 1 << (4 * (DIGITS + GUARD))


def arctan_inv(x):
    total, term, k, x2 = 0, ONE // x, 1, x * x
    while term:
        total += term // k if k % 4 == 1 else -(term // k)
        term //= x2
        k += 2
    return total


pi = 16 * arctan_inv(5) - 4 * arctan_inv(239)
frac = (pi - 3 * ONE) >> (4 * GUARD)
digits = f"{frac:0{DIGITS}x}"
words = [digits[i:i + 8].upper() for i in range(0, DIGITS, 8)]


def block(name, ws):
    print(f"const uint32_t {name} = {{")
    for i in range(0, len(ws), 6):
        print("    " + ", ".join(f"0x{w}" for w in ws[i:i + 6]) + ",")
    print("};")


block("kInitP[18]", words[:18])
print("const uint32_t kInitS[4][256] = {")
for s in range(4):
    ws = words[18 + 256 * s:18 + 256 * (s + 1)]
    print("    {")
    for i in range(0, 256, 6):
        print("        " + ", ".join(f"0x{w}" for w in ws[i:i + 6]) + ",")
    print("    },")
print("};")
