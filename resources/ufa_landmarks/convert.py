#!/usr/bin/python3
"""Re-expresses the 68-point landmark network as the face engine's three chains (net1, align,
classify) and packs them: definitions into src/face_analysis/models/, weight files into
resources/ufa.bundle/.

  convert.py --ufa-pack BUILD/tools/ufa_pack --key HEX [--classify PARAMS.f32]

The engine has no add layer, so each dense block carries its running sum S as the pair
(relu(S), relu(-S)): a grouped 3x3 convolution gives per channel (depthwise(P), P - N), a 1x1
convolution [pointwise | identity] + bias adds the new term to S exactly, and a grouped 1x1
split (S, -S) plus ReLU restores the pair. TensorFlow's stride-2 "same" padding (0 before,
1 after on even sizes) becomes kernel 4, pad 1 with a zero first row and column."""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import landmark_net as ln  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Chain:
    def __init__(self, c, h, w):
        self.shape = [c, h, w]
        self.layers = []  # (text without blobs, in-place)
        self.params = []
        self.count = 0

    def conv(self, group, out, k, s, p, weights, bias):
        c, h, w = self.shape
        assert weights.shape == (out, c // group, k, k)
        self.count += 1
        self.layers.append(("Convolution c%d %d %d %d %d %d %d 1" % (self.count, group, c, out, k, s, p), False))
        self.params += [weights.astype(np.float32).ravel(), bias.astype(np.float32).ravel()]
        self.shape = [out, (h + 2 * p - k) // s + 1, (w + 2 * p - k) // s + 1]

    def relu(self):
        self.count += 1
        self.layers.append(("ReLU r%d" % self.count, True))

    def avgpool(self, k, s):
        c, h, w = self.shape
        self.count += 1
        self.layers.append(("Pooling p%d 1 %d %d 0" % (self.count, k, s), False))
        self.shape = [c, -(-(h - k) // s) + 1, -(-(w - k) // s) + 1]

    def inner(self, weights, bias):
        n_in = int(np.prod(self.shape))
        out = weights.shape[0]
        assert weights.shape == (out, n_in)
        self.count += 1
        self.layers.append(("InnerProduct f%d %d %d 1 %d 1" % (self.count, out * n_in, out, out), False))
        self.params += [weights.astype(np.float32).ravel(), bias.astype(np.float32).ravel(), np.ones(1, np.float32)]
        self.shape = [out, 1, 1]

    def softmax(self):
        self.count += 1
        self.layers.append(("Softmax s%d" % self.count, False))

    def text(self, c, h, w, last):
        tops = sum(1 for _, inplace in self.layers if not inplace)
        names = ["b%d" % i for i in range(1, tops)] + [last]
        t = "1 %d 1 data 1 %d %d %d %s %d" % (tops - 1, c, h, w, " ".join(names), len(self.layers))
        cur = "data"
        at = 0
        for body, inplace in self.layers:
            if inplace:
                t += " %s %s" % (body, cur)
            else:
                t += " %s %s %s" % (body, cur, names[at])
                cur = names[at]
                at += 1
        return t + " "

    def floats(self):
        return np.concatenate(self.params).astype("<f4")


def stride2_kernel(f):
    """TF 3x3 kernel [out][in][3][3] as a 4x4 stride-2 kernel with pad 1."""
    k = np.zeros(f.shape[:2] + (4, 4), np.float64)
    k[:, :, 1:, 1:] = f
    return k


def pair_up(w, b):
    """Convolution weights [C][...] and bias emitting interleaved (value, 0) channels."""
    ww = np.zeros((2 * w.shape[0],) + w.shape[1:])
    ww[0::2] = w
    bb = np.zeros(2 * b.shape[0])
    bb[0::2] = b
    return ww, bb


def dense_step(ch, w, prefix, c, last):
    """One separable term added to the running sum; input (P, N) interleaved, 2c channels."""
    dw = w[prefix + "/depthwise_filter"][:, :, :, 0].transpose(2, 0, 1)  # [c][3][3]
    g = np.zeros((2 * c, 2, 3, 3))
    g[0::2, 0] = dw
    g[1::2, 0, 1, 1] = 1.0
    g[1::2, 1, 1, 1] = -1.0
    ch.conv(c, 2 * c, 3, 1, 1, g, np.zeros(2 * c))
    pw = w[prefix + "/pointwise_filter"][0, 0]  # [in c][out c]
    m = np.zeros((c, 2 * c, 1, 1))
    m[:, 0::2, 0, 0] = pw.T
    m[:, 1::2, 0, 0] = np.eye(c)
    ch.conv(1, c, 1, 1, 0, m, w[prefix + "/bias"])
    if not last:
        s = np.zeros((2 * c, 1, 1, 1))
        s[0::2] = 1.0
        s[1::2] = -1.0
        ch.conv(c, 2 * c, 1, 1, 0, s, np.zeros(2 * c))
    ch.relu()


def build_net1(w):
    ch = Chain(1, 112, 112)
    # Gray (p - 128) / 128 into the three normalised channels.
    mean = np.array(ln.MEAN_RGB)
    ch.conv(1, 3, 1, 1, 0, np.full((3, 1, 1, 1), 128.0 / 255.0), (128.0 - mean) / 255.0)
    f = w["dense0/conv0/filters"].transpose(3, 2, 0, 1)  # [32][3][3][3]
    ww, bb = pair_up(stride2_kernel(f), w["dense0/conv0/bias"])
    ch.conv(1, 64, 4, 2, 1, ww, bb)
    ch.relu()
    c = 32
    for name in ("dense0", "dense1", "dense2"):
        if name != "dense0":
            dw = w[name + "/conv0/depthwise_filter"][:, :, :, 0].transpose(2, 0, 1)[:, None]
            ch.conv(c, c, 4, 2, 1, stride2_kernel(dw), np.zeros(c))
            pw = w[name + "/conv0/pointwise_filter"][0, 0]
            c = pw.shape[1]
            ww, bb = pair_up(pw.T[:, :, None, None], w[name + "/conv0/bias"])
            ch.conv(1, 2 * c, 1, 1, 0, ww, bb)
            ch.relu()
        dense_step(ch, w, name + "/conv1", c, False)
        dense_step(ch, w, name + "/conv2", c, True)
    ch.avgpool(14, 2)
    assert ch.shape == [128, 1, 1], ch.shape
    return ch


def build_align(w):
    m = ln.map_matrix()
    ch = Chain(128, 1, 1)
    ch.inner(112.0 * m @ w["fc/weights"].astype(np.float64).T, 112.0 * m @ w["fc/bias"].astype(np.float64))
    return ch


def build_classify(params):
    ch = Chain(128, 1, 1)
    ch.inner(params[:256].reshape(2, 128), params[256:258])
    ch.softmax()
    return ch


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ufa-pack", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--classify", default=os.path.join(ln.HERE, "classify_head.f32"),
                    help="258 floats: weights 2 x 128 then bias 2 (made by the ufa_classify tool)")
    ap.add_argument("--models", default=os.path.join(ROOT, "src/face_analysis/models"))
    ap.add_argument("--bundle", default=os.path.join(ROOT, "resources/ufa.bundle"))
    a = ap.parse_args()
    w = ln.load_weights()
    head = np.fromfile(a.classify, dtype="<f4")
    if head.size != 258:
        raise SystemExit("--classify needs 258 floats")
    os.makedirs(a.bundle, exist_ok=True)
    chains = {"net1": (build_net1(w), (1, 112, 112), "feat"), "align": (build_align(w), (128, 1, 1), "lm"),
              "classify": (build_classify(head), (128, 1, 1), "prob")}
    with tempfile.TemporaryDirectory() as tmp:
        for name, (ch, (c, h, wd), last) in chains.items():
            text = os.path.join(a.models, name + ".txt")
            with open(text, "w") as f:
                f.write(ch.text(c, h, wd, last))
            params = os.path.join(tmp, name + ".f32")
            ch.floats().tofile(params)
            subprocess.run([a.ufa_pack, "weights", "--key", a.key, "--definition", text, "--params", params,
                            "--out", os.path.join(a.bundle, name)], check=True)
            print("%s: %d layers, %d floats, definition %d characters" % (
                name, len(ch.layers), ch.floats().size, len(ch.text(c, h, wd, last))))


if __name__ == "__main__":
    main()
