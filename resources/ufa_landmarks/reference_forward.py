#!/usr/bin/python3
"""Test tool: the original network's numpy forward pass on gray 112 x 112 crops.

  reference_forward.py CROPS.u8 OUT.f64
CROPS holds N crops of 12544 bytes; OUT gets per crop the 128 features and the 164 values of
the 82 engine points (the 68 points through the point map)."""
import sys

import numpy as np

import landmark_net as ln


def main():
    usage = "usage: reference_forward.py CROPS.u8 OUT.f64"
    if sys.argv[1:] in (["-h"], ["--help"]):
        print(usage)
        return
    if len(sys.argv) != 3 or sys.argv[1].startswith("-"):
        sys.exit(usage)
    w = ln.load_weights()
    m = ln.map_matrix()
    crops = np.fromfile(sys.argv[1], dtype=np.uint8).reshape(-1, 112, 112)
    out = []
    for crop in crops:
        rgb = np.repeat(crop[:, :, None].astype(np.float64), 3, axis=2)
        f = ln.features(w, rgb)
        out.append(np.concatenate([f, m @ ln.landmarks68(w, f)]))
    np.array(out, dtype="<f8").tofile(sys.argv[2])


if __name__ == "__main__":
    main()
