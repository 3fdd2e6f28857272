#!/usr/bin/python3
"""Re-expresses the eye-contour network (eye_net.py) as two chained face-engine networks,
eye1 (models 103) and eye2 (104), and packs them: definitions into src/face_analysis/models/,
weight files into a bundle folder.

  convert.py [--ufa-pack BUILD/tools/ufa_pack --key HEX --bundle DIR] [--write-texts] [--check]

The build runs it to make the weight files (the converted floats are some 21 MB, so only the
original 2.6 MB of weights are kept in the source tree); the definition texts are committed,
and the build fails when they no longer match the conversion (--write-texts renews them).

The engine has ReLU and grouped convolutions only, so:
- A PReLU output y = relu(s) - a relu(-s) travels as the channel pair (relu(s), relu(-s)): the
  layer before the ReLU emits (s, -s) and the layer after reads the pair with weights (w, -a w).
- A residual block carries its input pair beside the squeeze; the grouped 3x3 layer turns the
  pair back into the signed y (centre tap) next to the depthwise result, and the expanding 1x1
  layer adds y to its output, emitting (z, -z) for the block's PReLU.
- A stride-2 block's max-pool skip is built from ReLU differences of the 2x2 window
  (max(a, b) = a + relu(b - a)), computed by the strided layer and finished by the grouped one.
- TensorFlow's stride-2 "same" 3x3 (0 before, 1 after) is kernel 4, pad 1 with a zero first
  row and column; the head keeps only the 16 values of the 8 eye points the engine uses.
--check compares the chain, run by a numpy model of the engine, with eye_net's forward pass."""
import argparse
import importlib.util
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import eye_net as en  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))
_spec = importlib.util.spec_from_file_location("ufa_convert", os.path.join(ROOT, "resources/ufa_landmarks/convert.py"))
uc = importlib.util.module_from_spec(_spec)
sys.path.insert(0, os.path.join(ROOT, "resources/ufa_landmarks"))
_spec.loader.exec_module(uc)


class Chain(uc.Chain):
    """A chain that also keeps its layers for the numpy model of the engine."""

    def __init__(self, c, h, w):
        super().__init__(c, h, w)
        self.ops = []
        self.shape0 = (c, h, w)

    def conv(self, group, out, k, s, p, weights, bias):
        super().conv(group, out, k, s, p, weights, bias)
        self.ops.append(("conv", group, k, s, p, weights, bias))

    def relu(self):
        super().relu()
        self.ops.append(("relu",))

    def run(self, x, dtype):
        """The engine's forward pass over a C x H x W input (grouped im2col products)."""
        x = x.astype(dtype)
        for op in self.ops:
            if op[0] == "relu":
                x = np.maximum(x, 0)
                continue
            _, group, k, s, p, wts, b = op
            c, h, w = x.shape
            oh, ow = (h + 2 * p - k) // s + 1, (w + 2 * p - k) // s + 1
            xp = np.pad(x, ((0, 0), (p, p), (p, p)))
            col = np.empty((c, k, k, oh, ow), dtype)
            for dy in range(k):
                for dx in range(k):
                    col[:, dy, dx] = xp[:, dy:dy + s * oh:s, dx:dx + s * ow:s]
            ci, co = c // group, wts.shape[0] // group
            col = col.reshape(group, ci * k * k, oh * ow)
            wg = wts.astype(dtype).reshape(group, co, ci * k * k)
            x = (np.matmul(wg, col).reshape(-1, oh, ow) + b.astype(dtype)[:, None, None]).astype(dtype)
        return x


class Builder:
    def __init__(self, nodes, weights):
        self.nodes, self.w = nodes, weights

    def node(self, name):
        return self.nodes[en.PREFIX + name]

    def weight(self, name):
        return (self.w[name] if name in self.w else self.w[en.PREFIX + name]).astype(np.float64)

    def depthwise_after(self, i):
        """Filters [3][3][c][1] of the depthwise node reading batch_normalization_i."""
        src = en.PREFIX + "batch_normalization_%d/FusedBatchNormV3" % i
        n = [n for n in self.nodes.values() if n["op"] == "DepthwiseConv2dNative" and n["input"][0] == src]
        return self.weight(n[0]["input"][1])

    def fused(self, name):
        """(filters [k][k][in][out], bias, alpha or None) of a fused convolution node."""
        n = self.node(name)
        ins = n["input"]
        alpha = self.weight(ins[3]).ravel() if "Prelu" in en.fused_ops(n) else None
        return self.weight(ins[1]), self.weight(ins[2]), alpha


def pair_rows(w, b):
    """Rows (w, -w) interleaved per output channel: out 2i = s_i, 2i+1 = -s_i."""
    ww = np.zeros((2 * w.shape[0],) + w.shape[1:])
    ww[0::2], ww[1::2] = w, -w
    bb = np.zeros(2 * b.shape[0])
    bb[0::2], bb[1::2] = b, -b
    return ww, bb


def read_pair(w, alpha):
    """Weights [out][in] on a signed input y = P - a N, for the pair input (P0, N0, P1, N1, ...)."""
    out = np.zeros((w.shape[0], 2 * w.shape[1]) + w.shape[2:])
    out[:, 0::2] = w
    out[:, 1::2] = -w * alpha.reshape((1, -1) + (1,) * (w.ndim - 2))
    return out


def first_conv(ch, b):
    f, bias, alpha = b.fused("batch_normalization/FusedBatchNormV3")
    k = np.zeros((f.shape[3], 1, 4, 4))
    k[:, 0, 1:, 1:] = f.sum(axis=2).transpose(2, 0, 1)  # the three equal gray channels
    ww, bb = pair_rows(k, bias)
    ch.conv(1, ww.shape[0], 4, 2, 1, ww, bb)
    ch.relu()
    return alpha


def block(ch, b, i, alpha_in):
    """A residual block of nodes batch_normalization_i (squeeze) .. _(i+1) (expand)."""
    w1, b1, a1 = b.fused("batch_normalization_%d/FusedBatchNormV3" % i)
    c, m = w1.shape[2], w1.shape[3]
    dw = b.depthwise_after(i)
    w2, b2, _ = b.fused("batch_normalization_%d/FusedBatchNormV3" % (i + 1))
    alpha_out = b.weight(b.node("p_re_lu_%d/Relu" % (i + 1))["input"][1]).ravel()
    # Squeeze (pair) and carry the input pair: out (s0, -s0, ..., P0, N0, ...).
    sq, sb = pair_rows(read_pair(w1[0, 0].T, alpha_in), b1)
    la = np.concatenate([sq, np.eye(2 * c)])[:, :, None, None]
    ch.conv(1, 2 * m + 2 * c, 1, 1, 0, la, np.concatenate([sb, np.zeros(2 * c)]))
    ch.relu()
    # Depthwise on the squeeze, y back from its pair: groups of two inputs, one output.
    g = np.zeros((m + c, 2, 3, 3))
    g[:m, 0] = dw[:, :, :, 0].transpose(2, 0, 1)
    g[:m, 1] = -g[:m, 0] * a1[:, None, None]
    g[m:, 0, 1, 1] = 1.0
    g[m:, 1, 1, 1] = -alpha_in
    ch.conv(m + c, m + c, 3, 1, 1, g, np.zeros(m + c))
    # Expand, add y, emit (z, -z).
    e = np.concatenate([w2[0, 0].T, np.eye(c)], axis=1)
    ww, bb = pair_rows(e, b2)
    ch.conv(1, 2 * c, 1, 1, 0, ww[:, :, None, None], bb)
    ch.relu()
    return alpha_out


def stride2_block(ch, b, i, alpha_in):
    """Strided 2x2 squeeze (batch_normalization_i) beside the max-pool skip, padded in channels."""
    w1, b1, a1 = b.fused("batch_normalization_%d/FusedBatchNormV3" % i)  # [2][2][cin][m]
    cin, m = w1.shape[2], w1.shape[3]
    dw = b.depthwise_after(i)
    w2, b2, _ = b.fused("batch_normalization_%d/FusedBatchNormV3" % (i + 1))
    cout = w2.shape[3]
    alpha_out = b.weight(b.node("p_re_lu_%d/Relu" % (i + 1))["input"][1]).ravel()
    r = cin // m  # skip channels per group of the grouped layer
    # Strided layer, per group j: (s_j, -s_j), then for each skip channel q: y00 pair,
    # relu(y01 - y00), y10 pair, relu(y11 - y10).
    rows, bias = [], []
    sq, sb = pair_rows(read_pair(w1.transpose(3, 2, 0, 1), alpha_in), b1)

    def tap(q, dy, dx):
        t = np.zeros((2 * cin, 2, 2))
        t[2 * q, dy, dx] = 1.0
        t[2 * q + 1, dy, dx] = -alpha_in[q]
        return t

    for j in range(m):
        rows += [sq[2 * j], sq[2 * j + 1]]
        bias += [sb[2 * j], sb[2 * j + 1]]
        for q in range(j * r, (j + 1) * r):
            y00, y01, y10, y11 = tap(q, 0, 0), tap(q, 0, 1), tap(q, 1, 0), tap(q, 1, 1)
            rows += [y00, -y00, y01 - y00, y10, -y10, y11 - y10]
            bias += [0.0] * 6
    ch.conv(1, len(rows), 2, 2, 0, np.array(rows), np.array(bias))
    ch.relu()
    # Grouped layer, per group: (d, -d) from the squeeze pair; per skip channel (m1, -m1,
    # relu(m2 - m1)) with m1 = y00 + relu(y01 - y00), m2 likewise.
    gi, go = 2 + 6 * r, 2 + 3 * r
    g = np.zeros((m * go, gi, 3, 3))
    for j in range(m):
        d = np.zeros((gi, 3, 3))
        d[0] = dw[:, :, j, 0]
        d[1] = -dw[:, :, j, 0] * a1[j]
        g[j * go], g[j * go + 1] = d, -d
        for t in range(r):
            m1 = np.zeros(gi)
            m2 = np.zeros(gi)
            m1[2 + 6 * t:5 + 6 * t] = (1.0, -1.0, 1.0)
            m2[5 + 6 * t:8 + 6 * t] = (1.0, -1.0, 1.0)
            base = j * go + 2 + 3 * t
            g[base, :, 1, 1], g[base + 1, :, 1, 1], g[base + 2, :, 1, 1] = m1, -m1, m2 - m1
    ch.conv(m, m * go, 3, 1, 1, g, np.zeros(m * go))
    ch.relu()
    # Expand, add the (channel-padded) skip, emit (z, -z).
    e = np.zeros((cout, m * go))
    for j in range(m):
        e[:, j * go] = w2[0, 0, j]
        e[:, j * go + 1] = -w2[0, 0, j]
        for t in range(r):
            q, base = j * r + t, j * go + 2 + 3 * t
            e[q, base], e[q, base + 1], e[q, base + 2] = 1.0, -1.0, 1.0
    ww, bb = pair_rows(e, b2)
    ch.conv(1, 2 * cout, 1, 1, 0, ww[:, :, None, None], bb)
    ch.relu()
    return alpha_out


def head(ch, b, alpha_in):
    n = b.node("conv_eyes_contours_and_brows/BiasAdd")
    f, bias = b.weight(n["input"][1]), b.weight(n["input"][2])  # [2][2][128][213]
    sel = [3 * i + d for i in en.POINTS for d in (0, 1)]
    w = read_pair(f[:, :, :, sel].transpose(3, 2, 0, 1), alpha_in)
    ch.conv(1, len(sel), 2, 1, 0, w, bias[sel])


# Node numbers of the contour path: residual blocks and stride-2 blocks, in order; the first
# part ends where the second network starts.
PART1 = [("b", 1), ("b", 3), ("b", 5), ("b", 7), ("s", 9), ("b", 11), ("b", 13), ("b", 15), ("b", 17)]
PART2 = [("s", 19), ("b", 21), ("b", 23), ("s", 25), ("b", 27), ("b", 29), ("s", 31), ("b", 33), ("b", 35)]


def build(nodes, weights):
    b = Builder(nodes, weights)
    one = Chain(1, en.SIDE, en.SIDE)
    alpha = first_conv(one, b)
    for kind, i in PART1:
        alpha = (block if kind == "b" else stride2_block)(one, b, i, alpha)
    two = Chain(*one.shape)
    for kind, i in PART2:
        alpha = (block if kind == "b" else stride2_block)(two, b, i, alpha)
    head(two, b, alpha)
    assert two.shape == [16, 1, 1], two.shape
    return one, two


def check(one, two, nodes, weights, crops):
    worst = [0.0, 0.0]
    for crop in crops:
        ref = en.eye_points(nodes, weights, crop)
        x = crop.astype(np.float64)[None] / 255.0
        for k, dt in enumerate((np.float64, np.float32)):
            got = two.run(one.run(x.astype(dt), dt), dt).ravel()
            worst[k] = max(worst[k], float(np.abs(got - ref).max()))
    return worst


def macs(ch):
    c, h, w = ch.shape0
    total = 0
    for op in ch.ops:
        if op[0] != "conv":
            continue
        _, group, k, s, p, wts, _ = op
        h, w = (h + 2 * p - k) // s + 1, (w + 2 * p - k) // s + 1
        total += wts.size * h * w
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ufa-pack")
    ap.add_argument("--key")
    ap.add_argument("--cache", default=HERE, help="folder holding (or receiving) iris.json and iris.bin")
    ap.add_argument("--models", default=os.path.join(ROOT, "src/face_analysis/models"))
    ap.add_argument("--bundle")
    ap.add_argument("--write-texts", action="store_true")
    ap.add_argument("--check", action="store_true")
    a = ap.parse_args()
    if a.ufa_pack and not (a.key and a.bundle):
        ap.error("--ufa-pack needs --key and --bundle")
    nodes, weights = en.load(a.cache)
    one, two = build(nodes, weights)
    chains = (("eye1", one, (1, en.SIDE, en.SIDE), "mid"), ("eye2", two, tuple(one.shape), "pts"))
    for name, ch, shape, last in chains:
        path = os.path.join(a.models, name + ".txt")
        text = ch.text(*shape, last)
        if a.write_texts:
            with open(path, "w") as f:
                f.write(text)
        elif not os.path.exists(path) or open(path).read() != text:
            raise SystemExit(path + " does not match the conversion (renew it with --write-texts)")
    if a.check:
        rng = np.random.default_rng(3)
        crops = [rng.integers(0, 256, (64, 64)), np.tile(np.linspace(0, 255, 64), (64, 1))]
        print("max error float64 %.3g px, float32 %.3g px" % tuple(check(one, two, nodes, weights, crops)))
    if not a.ufa_pack:
        return
    os.makedirs(a.bundle, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, ch, shape, last in chains:
            text = os.path.join(a.models, name + ".txt")
            params = os.path.join(tmp, name + ".f32")
            ch.floats().tofile(params)
            subprocess.run([a.ufa_pack, "weights", "--key", a.key, "--definition", text, "--params", params,
                            "--out", os.path.join(a.bundle, name)], check=True)
            print("%s: %d layers, %d floats (%d non-zero), %.1f M multiply-adds, definition %d characters" % (
                name, len(ch.layers), ch.floats().size, np.count_nonzero(ch.floats()), macs(ch) / 1e6,
                len(ch.text(*shape, last))))


if __name__ == "__main__":
    main()
