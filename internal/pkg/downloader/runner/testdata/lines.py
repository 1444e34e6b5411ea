# Prints the given number of short lines as fast as it can, then exits.
import sys

out = sys.stdout.buffer
for i in range(int(sys.argv[1])):
    out.write(b"line %d of the output\n" % i)
out.flush()
