# 2 MiB without a line break, then two ordinary lines.
import os
block = b"x" * 65536
for _ in range(32):
    os.write(1, block)
os.write(1, b"\nafter\nend\n")
