"""Shared fixtures of the module tests; stops the run at once when the module cannot be imported."""
import os
import pathlib

import pytest

# NumPy's OpenBLAS starts a worker per core that spins for a while after each call, and the tests
# (and the scripts they start, which inherit this) use no BLAS call large enough to split: a single
# thread gives the same results without the spinning. Set before anything imports NumPy.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

try:
    import quorvia_quantizer_impl  # noqa: F401
except ImportError as error:  # pragma: no cover - the message is the point
    pytest.exit(
        "quorvia_quantizer_impl cannot be imported ({}): build it (bash scripts/test.sh does) and put "
        "the build's python/ folder on PYTHONPATH, e.g. PYTHONPATH=build/python".format(error),
        returncode=1,
    )

SOURCE_DIR = pathlib.Path(os.environ.get("NPU_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
NODE_TESTS = pathlib.Path("/usr/share/libonnx-testdata/data/node")
DEMO_MODEL = SOURCE_DIR / ".deps" / "models" / "ocr_cls.onnx"


@pytest.fixture(scope="session")
def demo_model_bytes():
    if not DEMO_MODEL.exists():
        pytest.fail("the demo model is missing: run bash scripts/setup.sh ({})".format(DEMO_MODEL))
    # The calibrator needs value information for every node output, which the exported model lacks.
    import onnx
    return onnx.shape_inference.infer_shapes(onnx.load(str(DEMO_MODEL))).SerializeToString()
