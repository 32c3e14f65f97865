"""The hazeloom module against the hazeloom command: the same frame through
the same plug-in, so the same pixels, for every blur type, dtype and layout."""
import threading

import numpy as np
import pytest

import hazeloom
from images import cli_render, frame, max_diff, read, to8, write

# One setting per blur type that shows it off on a small frame.
TYPES = [
    ("vector", {"Amount": 20}),
    ("gaussian", {"Blurriness": 6, "Repeat Edge Pixels": False}),
    ("lens", {"Blur Radius": 4, "Shape": "Square"}),
    ("box", {"Blur Radius": 3}),
    ("radial", {"Amount": 15, "Center": (20.5, 12)}),
    ("motion", {"Direction": 30, "Blur Length": 6}),
]


def sets(controls):
    def text(v):
        if isinstance(v, bool):
            return "on" if v else "off"
        if isinstance(v, tuple):
            return ",".join(str(c) for c in v)
        return str(v)

    return [f"{k}={text(v)}" for k, v in controls.items()]


@pytest.mark.parametrize("blur,controls", TYPES, ids=[t[0] for t in TYPES])
def test_every_type_matches_the_command(tmp_path, blur, controls):
    img = frame()
    write(str(tmp_path / "in.tif"), img)
    cli_render(str(tmp_path / "in.tif"), str(tmp_path / "out.tif"), blur, sets(controls))
    got = hazeloom.render(img, blur=blur, controls=controls)
    assert got.dtype == np.float32 and got.shape == img.shape
    np.testing.assert_array_equal(got, read(str(tmp_path / "out.tif")))

    img8 = to8(img)
    write(str(tmp_path / "in.png"), img8)
    cli_render(str(tmp_path / "in.png"), str(tmp_path / "out.png"), blur, sets(controls))
    got8 = hazeloom.render(img8, blur=blur, controls=controls)
    assert got8.dtype == np.uint8
    assert max_diff(got8, read(str(tmp_path / "out.png"))) <= 1


def test_tracked_sequence_matches_the_command(tmp_path):
    # A square moving right over a still background: each frame needs both neighbours.
    frames = []
    for i in range(3):
        img = frame(seed=1, opaque=True)
        img[10:20, 8 + 4 * i : 18 + 4 * i, :3] = 1.0
        frames.append(img)
        write(str(tmp_path / f"in.{i:04d}.tif"), img)
    controls = {"Motion Blur Type": "Tracked Motion Blur", "Blur Amount": 1}
    cli_render(str(tmp_path / "in.####.tif"), str(tmp_path / "out.####.tif"), "motion", sets(controls))
    fx = hazeloom.Effect("motion")
    for k, v in controls.items():
        fx.set(k, v)
    got = list(fx.render_sequence(iter(frames)))  # any iterable
    assert len(got) == 3
    for i, g in enumerate(got):
        np.testing.assert_array_equal(g, read(str(tmp_path / f"out.{i:04d}.tif")))
    assert not np.array_equal(got[1], frames[1])


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
def test_dtypes_and_layouts(dtype):
    """Every dtype and channel count comes back in its own form: grey and RGB
    are the RGBA render's colour over black, as the command writes them."""
    f = frame(opaque=True)
    f[..., 3] = 1.0
    scale = {np.uint8: 255, np.uint16: 65535, np.float32: 1}[dtype]
    as_type = (lambda a: np.floor(a * scale + 0.5).astype(dtype)) if scale > 1 else (lambda a: a)
    controls = {"Blurriness": 5, "Repeat Edge Pixels": False}  # edges fade: alpha below 1
    rgba = hazeloom.render(as_type(f), controls=controls)
    assert rgba.dtype == dtype and rgba.shape == f.shape
    alpha = rgba[..., 3:4].astype(np.float64) / scale
    over_black = rgba[..., :3].astype(np.float64) / scale * alpha
    rgb = hazeloom.render(as_type(f[..., :3]), controls=controls)
    assert rgb.dtype == dtype and rgb.shape == f.shape[:2] + (3,)
    # The reference is made of the rounded colour and alpha: up to two code values.
    tolerance = 2.0 / scale if scale > 1 else 1e-6
    assert np.abs(rgb.astype(np.float64) / scale - over_black).max() <= tolerance + 1e-9
    grey = hazeloom.render(as_type(f[..., 0]), controls=controls)
    grey_rgba = hazeloom.render(as_type(np.repeat(f[..., :1], 3, axis=2)), controls=controls)
    assert grey.shape == f.shape[:2]
    np.testing.assert_array_equal(grey, grey_rgba[..., 0])


def test_non_contiguous_input_renders_as_its_copy():
    # Large enough that the input is copied on several threads.
    big = to8(frame(600, 448))
    view = big[::2, ::2]  # strided rows and columns
    channels_last = np.ascontiguousarray(big.transpose(2, 0, 1)).transpose(1, 2, 0)  # odd strides
    for a in (view, channels_last, big[:, :, :3][:, ::-1]):
        assert not a.flags["C_CONTIGUOUS"]
        np.testing.assert_array_equal(
            hazeloom.render(a, controls={"Blurriness": 4}),
            hazeloom.render(np.ascontiguousarray(a), controls={"Blurriness": 4}),
        )


def test_threads_render_at_once():
    img = frame(120, 160)
    expected = hazeloom.render(img, controls={"Blurriness": 12})
    results = [None] * 4
    barrier = threading.Barrier(len(results))

    def work(i):
        barrier.wait()
        results[i] = hazeloom.render(img, controls={"Blurriness": 12})

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        np.testing.assert_array_equal(r, expected)


def test_keyframes_drive_time():
    fx = hazeloom.Effect("gaussian")
    fx.set("Blurriness", [(0, 0), (10, 20)])
    img = frame()
    np.testing.assert_array_equal(fx.render(img, time=0), img)
    np.testing.assert_array_equal(
        fx.render(img, time=5), hazeloom.render(img, controls={"Blurriness": 10})
    )


def test_numpy_scalars_are_numbers():
    img = frame()
    np.testing.assert_array_equal(
        hazeloom.render(img, controls={"Blurriness": np.float32(6), "Repeat Edge Pixels": np.bool_(False)}),
        hazeloom.render(img, controls={"Blurriness": 6, "Repeat Edge Pixels": False}),
    )


def test_render_keeps_no_settings_between_calls():
    img = frame()
    hazeloom.render(img, blur="box", controls={"Blur Radius": 9, "Iterations": 1})
    np.testing.assert_array_equal(
        hazeloom.render(img, blur="box"), hazeloom.Effect("box").render(img)
    )


def test_params_are_the_commands():
    ps = hazeloom.params("gaussian")
    names = [p["name"] or p["label"] for p in ps if p["index"] > 0]
    assert names[:4] == ["Blur Type", "Blurriness", "Blur Dimensions", "Repeat Edge Pixels"]
    blurriness = next(p for p in ps if p["name"] == "Blurriness")
    assert blurriness["slider"] == [0, 50] and blurriness["valid"] == [0, 30000]
    assert len(hazeloom.params()) > len(ps)


def test_a_plug_in_error_is_a_render_error():
    # Settings the plug-in reports it cannot render.
    with pytest.raises(hazeloom.RenderError) as e:
        hazeloom.render(frame(), blur="box", controls={"Blur Radius": 30000, "Iterations": 50})
    assert e.value.code == 4 and e.value.meaning.startswith("PF_Err_OUT_OF_MEMORY")
    assert "error 4" in str(e.value)


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda i: hazeloom.render(i, controls={"Blurryness": 2}), 'unknown control "Blurryness"'),
        (lambda i: hazeloom.render(i, controls={"Blur Dimensions": "Diagonal"}), '"Diagonal" is not one of'),
        (lambda i: hazeloom.render(i, controls={"Blurriness": -1}), "outside the valid range 0..30000"),
        (lambda i: hazeloom.render(i, controls={"Blurriness": "soft"}), '"soft" is not a number'),
        (lambda i: hazeloom.render(i, blur="smear"), '"smear" is not a blur type'),
        (lambda i: hazeloom.render(i, blur="motion", controls={"Motion Blur Type": [(0, 1), (5, 2)]}), "cannot vary in time"),
        (lambda i: hazeloom.render(i, controls={"Blurriness": [(0, 1), (0, 2)]}), "two keyframes at frame 0"),
        (lambda i: hazeloom.render(i, controls={"Blurriness": [(0.5, 1)]}), "frames are whole numbers"),
        (lambda i: hazeloom.render(i, layers={"Nothing": i}), 'unknown control "Nothing"'),
        (lambda i: hazeloom.render(i.astype(np.float64)), "dtype float64"),
        (lambda i: hazeloom.render(i[..., :2]), "2 channels"),
        (lambda i: hazeloom.render(i[None]), "4 dimensions"),
        (lambda i: hazeloom.render(i[:0]), "empty"),
    ],
)
def test_errors_are_value_errors_with_the_commands_messages(call, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(".", r"\.")):
        call(frame())
