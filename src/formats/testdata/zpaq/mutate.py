import random, sys
# usage: mutate.py src outdir count seed
src, out, count, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
data = open(src, 'rb').read()
rng = random.Random(seed)
import os
os.makedirs(out, exist_ok=True)
base = os.path.basename(src).split('.')[0]
for i in range(count):
    d = bytearray(data)
    kind = rng.choice(['flip', 'two', 'ins', 'del', 'rand'])
    lo = 32 if base.startswith('e') else 0
    if kind == 'flip':
        p = rng.randrange(lo, len(d)); d[p] ^= 1 << rng.randrange(8)
    elif kind == 'two':
        for _ in range(2):
            p = rng.randrange(lo, len(d)); d[p] = rng.randrange(256)
    elif kind == 'ins':
        p = rng.randrange(lo, len(d)); d[p:p] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 5)))
    elif kind == 'del':
        p = rng.randrange(lo, len(d)); del d[p:p + rng.randrange(1, 5)]
    else:
        for _ in range(rng.randrange(1, 8)):
            p = rng.randrange(lo, len(d)); d[p] = rng.randrange(256)
    open(f"{out}/{base}-{i:04d}-{kind}.zpaq", 'wb').write(d)
