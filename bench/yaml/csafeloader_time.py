"""Best time of PyYAML's CSafeLoader over one file: csafeloader_time.py FILE ROUNDS."""
import sys
import time

import yaml

with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
best = None
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    yaml.load(text, Loader=yaml.CSafeLoader)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print("%.6f" % best)
