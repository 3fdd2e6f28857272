#!/usr/bin/python3
"""Test tool: the original eye-contour network's numpy forward pass on gray 64 x 64 crops.

  reference_forward.py CROPS.u8 OUT.f64
CROPS holds N crops of 4096 bytes (outer corner on the left); OUT gets per crop the 16 values
of the 8 points the engine uses, in crop pixels."""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import eye_net as en  # noqa: E402


def main():
    nodes, weights = en.load(en.HERE)
    crops = np.fromfile(sys.argv[1], dtype=np.uint8).reshape(-1, en.SIDE, en.SIDE)
    np.array([en.eye_points(nodes, weights, c) for c in crops], dtype="<f8").tofile(sys.argv[2])


if __name__ == "__main__":
    main()
