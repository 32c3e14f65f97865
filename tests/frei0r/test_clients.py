"""The frei0r effects in the real clients, ffmpeg and melt, against the
hazeloom command on the same clip: the same plug-in, so the same pixels."""
import os
import subprocess

import numpy as np
import pytest

from images import cli_render, frame, max_diff, read, to8, write

FRAMES = 3
# ffmpeg's frei0r filter hands over its frames' rows as they lie in memory,
# padded to 64 bytes: a width of a multiple of 16 pixels keeps them unpadded.
WIDTH = 64


@pytest.fixture
def clip(tmp_path):
    """A short RGBA clip: clip.0001.png ... clip.0003.png."""
    for i in range(1, FRAMES + 1):
        write(str(tmp_path / f"clip.{i:04d}.png"), to8(frame(w=WIDTH, seed=i)))
    return tmp_path


def ffmpeg(folder, *filters, out="ff", env=None, ok=True):
    """Runs the clip through ffmpeg's frei0r filters, each (module, params)."""
    chain = ",".join(f"frei0r=filter_name={name}:filter_params={params}" for name, params in filters)
    r = subprocess.run(
        ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", str(folder / "clip.%04d.png"),
         "-vf", chain, "-pix_fmt", "rgba",
         "-y", str(folder / f"{out}.%04d.png")],
        capture_output=True, text=True, env=env)
    assert (r.returncode == 0) == ok, r.stderr
    return r


def melt(folder, filter_name, properties, out="mlt"):
    h, w = read(str(folder / "clip.0001.png")).shape[:2]
    profile = folder / "profile.txt"
    profile.write_text(
        f"description=clip\nframe_rate_num=25\nframe_rate_den=1\nwidth={w}\nheight={h}\n"
        f"progressive=1\nsample_aspect_num=1\nsample_aspect_den=1\n"
        f"display_aspect_num={w}\ndisplay_aspect_den={h}\ncolorspace=709\n")
    r = subprocess.run(
        ["melt", "-quiet", "-profile", str(profile), str(folder / "clip.%04d.png"), "begin=1",
         f"length={FRAMES}", "-filter", f"frei0r.{filter_name}", *properties,
         "-consumer", f"avformat:{folder / out}.%04d.png", "vcodec=png", "pix_fmt=rgba"],
        capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return r


def assert_matches_command(folder, out, blur, sets):
    assert_matches_command_from(folder, "clip", out, blur, sets)


def assert_matches_command_from(folder, source, out, blur, sets):
    cli_render(str(folder / f"{source}.####.png"), str(folder / "ref.####.png"), blur, sets)
    for i in range(1, FRAMES + 1):
        got, ref = read(str(folder / f"{out}.{i:04d}.png")), read(str(folder / f"ref.{i:04d}.png"))
        assert got.shape == ref.shape
        assert max_diff(got, ref) <= 1, f"frame {i}"


def test_ffmpeg_gaussian(clip):
    ffmpeg(clip, ("hazeloom_gaussian", "0.4"))
    assert_matches_command(clip, "ff", "gaussian", ["Blurriness=20"])


@pytest.mark.parametrize(
    "module,params,blur,sets",
    [
        # Direction in turns, Blur Length over its slider's 20.
        ("hazeloom_motion", "0.125|0.3", "motion", [f"Direction={0.125 * 360!r}", f"Blur Length={0.3 * 20!r}"]),
        # Center a position in the frame (64 x 40), a popup by its name.
        ("hazeloom_radial", "0.15|0.4/0.25|Zoom", "radial", ["Amount=15", "Center=25.6,10", "Type=Zoom"]),
    ],
    ids=["motion", "radial"],
)
def test_ffmpeg_other_types(clip, module, params, blur, sets):
    ffmpeg(clip, (module, params))
    assert_matches_command(clip, "ff", blur, sets)


def test_melt_gaussian(clip):
    melt(clip, "hazeloom_gaussian", ["0=0.4"])
    assert_matches_command(clip, "mlt", "gaussian", ["Blurriness=20"])


def test_melt_box_by_name(clip):
    melt(clip, "hazeloom_box", ["Blur Radius=0.04", "Iterations=0.4"])
    assert_matches_command(clip, "mlt", "box", [f"Blur Radius={0.04 * 127!r}", "Iterations=2"])


def test_melt_keyframes_are_the_commands(clip):
    # melt animates the parameter frame by frame: 0 at its first frame, 0.4 at its third.
    melt(clip, "hazeloom_gaussian", ["0=0=0;2=0.4"])
    assert_matches_command(clip, "mlt", "gaussian", ["Blurriness=0@1,20@3"])


def test_a_half_transparent_edge_keeps_its_colour(tmp_path):
    colour = np.array([200, 40, 90], np.uint8)
    img = np.zeros((32, WIDTH, 4), np.uint8)
    img[..., :3] = colour
    img[:, 24:, 3] = 255
    img[:, 16:24, 3] = 128  # a half-transparent band before the opaque half
    for i in range(1, FRAMES + 1):
        write(str(tmp_path / f"clip.{i:04d}.png"), img)
    ffmpeg(tmp_path, ("hazeloom_gaussian", "0.1"))
    out = read(str(tmp_path / "ff.0001.png"))
    seen = out[..., 3] >= 8
    assert seen.sum() > img[..., 3].astype(bool).sum()  # the edge spread into the clear part
    assert np.abs(out[seen][:, :3].astype(int) - colour).max() <= 2  # straight colour, not darkened
    assert_matches_command(tmp_path, "ff", "gaussian", ["Blurriness=5"])


def test_a_bad_choice_name_is_an_error_not_a_crash(clip):
    r = ffmpeg(clip, ("hazeloom_gaussian", "0.4|Diagonal"))
    assert '"Blur Dimensions": "Diagonal" is not one of Horizontal and Vertical, Horizontal, Vertical' in r.stderr
    # The control keeps its choice: the frames are the default's.
    assert_matches_command(clip, "ff", "gaussian", ["Blurriness=20"])


def test_a_failed_render_is_said_and_left_empty(clip):
    # Settings the plug-in cannot render: Blur Radius 30000, 50 iterations.
    r = ffmpeg(clip, ("hazeloom_box", f"{30000 / 127!r}|10"))
    assert r.stderr.count("the plug-in returned error 4 (PF_Err_OUT_OF_MEMORY") == 1
    for i in range(1, FRAMES + 1):
        assert not read(str(clip / f"ff.{i:04d}.png")).any()


def test_a_missing_plug_in_fails_the_filter(clip, tmp_path):
    env = dict(os.environ, HAZELOOM_PLUGIN=str(tmp_path / "none.so"))
    r = ffmpeg(clip, ("hazeloom_gaussian", "0.4"), env=env, ok=False)
    assert "hazeloom_gaussian: cannot load the plug-in" in r.stderr


def test_two_modules_in_one_graph(clip):
    # Each module keeps its own copy of the host; both load the one plug-in.
    ffmpeg(clip, ("hazeloom_gaussian", "0.2"), ("hazeloom_box", "0.05"))
    cli_render(str(clip / "clip.####.png"), str(clip / "soft.####.png"), "gaussian", ["Blurriness=10"])
    assert_matches_command_from(clip, "soft", "ff", "box", [f"Blur Radius={0.05 * 127!r}"])


def test_melt_says_a_bad_choice_once(clip):
    r = melt(clip, "hazeloom_gaussian", ["0=0.4", "1=Sideways"])
    assert r.stderr.count('"Sideways" is not one of') == 1  # melt sets it every frame


def test_every_module_describes_its_controls():
    # The tracked blur has no module: a frei0r filter is not given the neighbouring frames.
    folder = os.environ["FREI0R_PATH"]
    modules = sorted(f for f in os.listdir(folder) if f.endswith(".so"))
    assert modules == [f"hazeloom_{t}.so" for t in ("box", "gaussian", "lens", "motion", "radial", "vector")]
    r = subprocess.run(["melt", "-query", "filter=frei0r.hazeloom_motion"], capture_output=True, text=True)
    assert "Direction" in r.stdout and "Blur Length" in r.stdout
    assert "Blur Amount" not in r.stdout and "Motion Blur Type" not in r.stdout
