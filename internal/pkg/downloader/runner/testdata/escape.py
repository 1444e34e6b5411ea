# Leaves a child in a session of its own that keeps the terminal open.
import os
import time

pid = os.fork()
if pid == 0:
    os.setsid()
    time.sleep(1000)
    os._exit(0)
print("stray", pid, flush=True)
