#!/usr/bin/python3
# Runs inside a terminal: puts the terminal in raw mode and appends every byte it receives to
# the file named by its argument, so that a test reads back exactly what the terminal got. The
# file "<argument>.ready" appears once raw mode is on: input that comes before it is dropped by
# the switch.
import os
import sys
import tty

tty.setraw(0)
open(sys.argv[1] + ".ready", "w").close()
with open(sys.argv[1], "ab", buffering=0) as out:
    while True:
        data = os.read(0, 65536)
        if not data:
            break
        out.write(data)
