"""The 68-point landmark network of the model files beside this file: loading, the 68 -> 82
point map, and an independent numpy forward pass written from the network's own TensorFlow
semantics (used to check the converted chain)."""
import hashlib
import json
import os

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = "face_landmark_68_tiny_model.bin"
MANIFEST = "face_landmark_68_tiny_model-weights_manifest.json"
SHA256 = {
    BIN: "b98e9f2f7da76f8a6dda9741a36ed485b224b889d552de2b2c1bb16217f67bfc",
    MANIFEST: "9a1a5dd19fd814fd5095c3cb58f8e0d3193b8c5b9a6715b30a69d559aea31ad4",
}
MEAN_RGB = (122.782, 117.001, 104.298)


def load_weights(folder=HERE):
    for name, digest in SHA256.items():
        with open(os.path.join(folder, name), "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() != digest:
                raise SystemExit("checksum mismatch: " + name)
    with open(os.path.join(folder, MANIFEST)) as f:
        manifest = json.load(f)
    raw = np.fromfile(os.path.join(folder, BIN), dtype=np.uint8)
    weights, at = {}, 0
    for group in manifest:
        for w in group["weights"]:
            n = int(np.prod(w["shape"]))
            q = w["quantization"]
            vals = (raw[at:at + n].astype(np.float64) * q["scale"] + q["min"]).astype(np.float32)
            weights[w["name"]] = vals.reshape(w["shape"])
            at += n
    if at != raw.size:
        raise SystemExit("weight file size does not match the manifest")
    return weights


def map_68_to_82():
    """82 x 68 affine rows: the engine's point lists from the 68-point layout."""
    rows = []

    def pt(*pairs):
        r = np.zeros(68)
        for idx, w in pairs:
            r[idx] += w
        return r

    def one(i):
        return pt((i, 1.0))

    def mid(i, j):
        return pt((i, 0.5), (j, 0.5))

    # Brow lower edges: the upper points moved a quarter of the way towards the eye.
    rows += [one(i) for i in range(17, 22)]
    rows += [one(i) + 0.25 * (mid(37, 38) - one(19)) for i in (20, 19, 18)]
    rows += [one(i) for i in range(26, 21, -1)]
    rows += [one(i) + 0.25 * (mid(43, 44) - one(24)) for i in (23, 24, 25)]
    rows += [one(36), one(37), mid(37, 38), one(38), one(39), one(40), mid(40, 41), one(41)]
    rows += [one(45), one(44), mid(43, 44), one(43), one(42), one(47), mid(46, 47), one(46)]
    n3 = one(31) + one(29) - one(33)
    n9 = one(35) + one(29) - one(33)
    nose = [one(30) + 0.2 * (one(27) - one(30)), one(27), 0.5 * (one(27) + n3), n3]
    nose += [one(i) for i in range(31, 36)]
    nose += [n9, 0.5 * (one(27) + n9)]
    rows += nose
    rows += [one(i) for i in range(48, 60)] + [one(i) for i in (61, 62, 63, 65, 66, 67)]
    for k in range(19):
        pos = 16.0 * k / 18.0
        i = min(int(pos), 15)
        f = pos - i
        rows.append(pt((i, 1 - f), (i + 1, f)))
    rows.append(pt(*[(i, 1 / 6) for i in range(36, 42)]))
    rows.append(pt(*[(i, 1 / 6) for i in range(42, 48)]))
    a = np.array(rows)
    assert a.shape == (82, 68)
    return a


def map_matrix():
    """164 x 136 on interleaved (x, y) values."""
    return np.kron(map_68_to_82(), np.eye(2))


# --- independent forward pass, NHWC as TensorFlow runs it ---

def _pad_same(x, k, s, mode="SAME"):
    h = x.shape[0]
    if mode == "VALID":
        return x, (h - k) // s + 1
    out = -(-h // s)
    total = max((out - 1) * s + k - h, 0)
    before = total // 2
    return np.pad(x, ((before, total - before), (before, total - before), (0, 0))), out


def conv2d(x, f, s, mode="SAME"):
    k = f.shape[0]
    xp, out = _pad_same(x, k, s, mode)
    y = np.zeros((out, out, f.shape[3]), np.float64)
    for dy in range(k):
        for dx in range(k):
            patch = xp[dy:dy + s * out:s, dx:dx + s * out:s, :]
            y += patch @ f[dy, dx].astype(np.float64)
    return y


def depthwise(x, f, s, mode="SAME"):
    k = f.shape[0]
    xp, out = _pad_same(x, k, s, mode)
    y = np.zeros((out, out, x.shape[2]), np.float64)
    for dy in range(k):
        for dx in range(k):
            y += xp[dy:dy + s * out:s, dx:dx + s * out:s, :] * f[dy, dx, :, 0]
    return y


def separable(x, w, prefix, s):
    d = depthwise(x, w[prefix + "/depthwise_filter"], s)
    return d @ w[prefix + "/pointwise_filter"][0, 0].astype(np.float64) + w[prefix + "/bias"]


def relu(x):
    return np.maximum(x, 0)


def dense_block(x, w, name, first):
    if first:
        out1 = relu(conv2d(x, w[name + "/conv0/filters"], 2) + w[name + "/conv0/bias"])
    else:
        out1 = relu(separable(x, w, name + "/conv0", 2))
    out2 = separable(out1, w, name + "/conv1", 1)
    in3 = relu(out1 + out2)
    out3 = separable(in3, w, name + "/conv2", 1)
    return relu(out1 + out2 + out3)


def features(w, rgb112):
    """rgb112: 112 x 112 x 3 values 0..255 (float). Returns the 128 pooled features."""
    x = (rgb112.astype(np.float64) - np.array(MEAN_RGB)) / 255.0
    x = dense_block(x, w, "dense0", True)
    x = dense_block(x, w, "dense1", False)
    x = dense_block(x, w, "dense2", False)
    return x.mean(axis=(0, 1))


def landmarks68(w, feats):
    """136 interleaved values in 112-crop pixels."""
    return (feats @ w["fc/weights"].astype(np.float64) + w["fc/bias"]) * 112.0
