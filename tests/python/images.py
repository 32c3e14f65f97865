"""Small image helpers of the client tests: a deterministic RGBA frame, and
files written and read through OpenImageIO as the hazeloom command reads and
writes them (straight alpha, TIFF declaring it so)."""
import os
import subprocess

import numpy as np
import OpenImageIO as oiio

CLI = os.environ.get("HAZELOOM_CLI", "hazeloom")


def frame(h=40, w=56, seed=0, opaque=False):
    """Float RGBA: gradients, a hard-edged square, noise, and alpha that falls
    to zero at the left and is half at the right."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    img = np.zeros((h, w, 4), np.float32)
    img[..., 0] = x / w
    img[..., 1] = y / h
    img[..., 2] = rng.random((h, w), dtype=np.float32)
    img[h // 4 : h // 2, w // 4 : w // 2, :3] = (1.0, 0.2, 0.0)
    alpha = np.ones((h, w), np.float32)
    if not opaque:
        alpha[:, : w // 6] = 0
        alpha[:, -w // 6 :] = 0.5
    img[..., 3] = alpha
    return img


def to8(img):
    return np.floor(np.clip(img, 0, 1) * 255 + 0.5).astype(np.uint8)


def write(path, pixels):
    layout = oiio.ImageSpec(pixels.shape[1], pixels.shape[0], pixels.shape[2] if pixels.ndim == 3 else 1,
                          "uint8" if pixels.dtype == np.uint8 else "uint16" if pixels.dtype == np.uint16 else "float")
    layout.attribute("oiio:UnassociatedAlpha", 1)
    out = oiio.ImageOutput.create(path)
    assert out.open(path, layout), oiio.geterror()
    assert out.write_image(pixels), out.geterror()
    out.close()


def read(path):
    config = oiio.ImageSpec()
    config.attribute("oiio:UnassociatedAlpha", 1)
    inp = oiio.ImageInput.open(path, config)
    assert inp, oiio.geterror()
    fmt = inp.spec().format
    pixels = inp.read_image(fmt)
    inp.close()
    return pixels


def cli_render(src, dst, blur, sets=(), extra=()):
    args = [CLI, "render", src, dst, "--blur", blur, "-q"]
    for s in sets:
        args += ["--set", s]
    # A sanitizer runtime preloaded for the clients would clash with the one
    # linked into a sanitized command.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run(args + list(extra), check=True, env=env)


def max_diff(a, b):
    return int(np.abs(a.astype(np.int64) - b.astype(np.int64)).max())
