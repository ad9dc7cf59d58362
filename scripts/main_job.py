"""The main job's command: calibrate an ONNX model, quantize it, and write its IR, Graphviz text and a drawing.

    python3 scripts/main_job.py --help

The job is main_job_core.py beside this file (its options and what it writes are told there and by --help): Python
compiles a script it runs on every run (the job's 900 lines about 7 ms) but keeps a module's compiled code, so this
command only loads it. Imported, this file gives the job's helpers with their libraries loaded.
"""
import importlib.util
import os
import sys


def load_core(as_the_job):
    """main_job_core, from its kept compiled code; as the job (`as_the_job`) it takes Ctrl-C before anything else
    loads."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "main_job_core.py")
    spec = importlib.util.spec_from_file_location("main_job_core", path)
    core = importlib.util.module_from_spec(spec)
    core.AS_THE_JOB = as_the_job
    sys.modules["main_job_core"] = core
    spec.loader.exec_module(core)
    return core


if __name__ == "__main__":
    load_core(True).run()
else:
    _core = sys.modules.get("main_job_core") or load_core(False)
    _core.load_module()
    _core.load_numpy()
    globals().update({name: value for name, value in vars(_core).items() if not name.startswith("_")})
