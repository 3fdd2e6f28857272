#!/usr/bin/python3
"""Test tool: the original eye-contour network's numpy forward pass on gray 64 x 64 crops.

  reference_forward.py CROPS.u8 OUT.f64
  reference_forward.py --time REPEATS CROPS.u8
CROPS holds N crops of 4096 bytes (outer corner on the left); OUT gets per crop the 16 values
of the 8 points the engine uses, in crop pixels. --time prints the milliseconds one pass over
all crops takes (the mean of REPEATS passes, after loading)."""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import eye_net as en  # noqa: E402


def main():
    usage = "usage: reference_forward.py CROPS.u8 OUT.f64 | --time REPEATS CROPS.u8"
    if sys.argv[1:] in (["-h"], ["--help"]):
        print(usage)
        return
    timing = len(sys.argv) == 4 and sys.argv[1] == "--time" and sys.argv[2].isdigit()
    if not timing and (len(sys.argv) != 3 or sys.argv[1].startswith("-")):
        sys.exit(usage)
    nodes, weights = en.load(en.HERE)
    if sys.argv[1] == "--time":
        crops = np.fromfile(sys.argv[3], dtype=np.uint8).reshape(-1, en.SIDE, en.SIDE)
        start = time.perf_counter()
        for _ in range(int(sys.argv[2])):
            for c in crops:
                en.eye_points(nodes, weights, c)
        print("%.3f" % ((time.perf_counter() - start) * 1000 / int(sys.argv[2])))
        return
    crops = np.fromfile(sys.argv[1], dtype=np.uint8).reshape(-1, en.SIDE, en.SIDE)
    np.array([en.eye_points(nodes, weights, c) for c in crops], dtype="<f8").tofile(sys.argv[2])


if __name__ == "__main__":
    main()
