# Reports what the program sees of its terminal and its descriptors.
import fcntl
import os
import struct
import termios

rows, cols = struct.unpack("hh", fcntl.ioctl(1, termios.TIOCGWINSZ, b"1234"))
print("size", rows, cols)
print("leader", os.getsid(0) == os.getpid(), "foreground", os.tcgetpgrp(0) == os.getpgrp(),
      "tty", all(os.isatty(fd) for fd in (0, 1, 2)))
with open("/proc/self/status") as f:
    blocked = [line.split()[1] for line in f if line.startswith("SigBlk:")][0]
print("blocked", blocked)
fds = []
for name in sorted(os.listdir("/proc/self/fd"), key=int):
    try:
        fds.append(name + "=" + os.readlink("/proc/self/fd/" + name))
    except OSError:
        pass  # the descriptor listdir used, closed by now
print("fds", " ".join(fds))
