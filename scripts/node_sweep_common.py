"""What the sweeps of ONNX's node-test models share: finding the models, reading their test data sets,
the worker processes that a model's crash or hang cannot take a sweep down with, and the text checks of
a refusal.

A sweep script runs its own steps per model in `serve` (its hidden worker mode) and drives the models
through `run_all` in the parent.
"""
import argparse
import concurrent.futures
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import threading
import time

DEFAULT_DATA = "/usr/lib/python3/dist-packages/onnx/backend/test/data/node"

# Texts that only the code's own internals, or a dependency's, would say: a refusal may not show them.
INTERNALS = re.compile(
    r"std::|__|\.cc\b|\.h\b|::|assert|Panic|panic|bad_variant|bad_alloc|vector::|basic_string|map::at|"
    r"stoi|stol|out_of_range|nullptr|null pointer|invariant|unreachable|\[ONNXRuntimeError\]|"
    r"onnxruntime/core|Status Message|unwrap|index out of bounds|0x[0-9a-f]{6,}|Ort[A-Z][a-zA-Z]+\(|"
    r"\bINVALID_ARGUMENT\b|Traceback")


def sweep_parser(doc):
    """A sweep's arguments: the first paragraph of its `doc` says what it does, and the hidden --child starts one
    of the workers that `run_all` drives."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    return parser


def serve_or_sweep(args, child, sweep):
    """A worker (`args.child`) serves the sweep's models with `child`; the sweep itself runs `sweep(args)`, whose
    status is the script's."""
    if args.child:
        child()
        return 0
    return sweep(args)


def quotes_internals(text):
    return INTERNALS.search(text) is not None


def model_folders(data, only=""):
    """The node-test folders under `data` (those holding a model.onnx), by name; `only` keeps those it names
    (comma separated)."""
    folders = sorted(p.parent for p in pathlib.Path(data).glob("*/model.onnx"))
    if only:
        wanted = set(only.split(","))
        folders = [f for f in folders if f.name in wanted]
    return folders


def data_sets(folder):
    return sorted(pathlib.Path(folder).glob("test_data_set_*"))


def numbered(data_set, kind):
    """A data set's input_N.pb (kind "input") or output_N.pb files, by N."""
    return sorted(pathlib.Path(data_set).glob(kind + "_*.pb"), key=lambda p: int(p.stem.split("_")[1]))


def parse_tensor(path):
    import onnx
    tensor = onnx.TensorProto()
    tensor.ParseFromString(pathlib.Path(path).read_bytes())
    return tensor


def causes(error):
    """The error's text, then those of its causes (the module gives the layers beneath a fixed text as causes)."""
    texts = [str(error)]
    cause = error.__cause__
    while cause is not None:
        texts.append(str(cause))
        cause = cause.__cause__
    return texts


def error_record(error):
    """The error's type and text, its causes after it (the importer's sections, such as the failing node, are the
    cause of its fixed text, as the tools print them beneath it)."""
    return {"type": type(error).__name__, "text": " | cause: ".join(causes(error))}


def crash_text(crash):
    """A worker's crash, (exit code, stderr), as a sweep records it: the code and the stderr's tail, where the fatal
    line is (what went before it is the model's own log)."""
    code, err = crash
    return "exit %s: %s" % (code, err[-600:].strip())


def unfinished(rec):
    """(class, detail) of a record whose steps never ran to their end (a crash, a hang, the sweep's own error), else
    None."""
    if "crash" in rec:
        return "crash", rec["crash"]
    if "hang" in rec:
        return "hang", rec["hang"]
    if "sweep_error" in rec:
        return "sweep", rec["sweep_error"]["text"]
    return None


def serve_recording(run_one, key, name_of=lambda job: job):
    """serve() of `run_one`, a job's own failure (the sweep's, not the product's) its record: {key: name_of(job),
    "sweep_error": ...}."""
    def one(job):
        try:
            return run_one(job)
        except Exception as error:  # noqa: BLE001 - the sweep's own failure on this job
            return {key: name_of(job), "sweep_error": error_record(error)}
    serve(one)


def serve(run_one):
    """The worker's side: one folder per line of stdin, one line of JSON per folder on stdout. An exception out
    of `run_one` ends the worker, which the parent reports as that model's crash."""
    for line in sys.stdin:
        sys.stdout.write(json.dumps(run_one(line.strip()), default=str) + "\n")
        sys.stdout.flush()


class Worker:
    """A worker process of `argv` (a script in its `serve` mode). A model whose worker dies or answers late is
    that model's crash or hang; the next model gets a new worker. With `fresh` every model gets a new one, so
    none sees what an earlier one left in the process."""

    def __init__(self, argv, fresh=False):
        self.argv, self.fresh, self.proc = argv, fresh, None

    def _start(self):
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
        # Its stderr goes to a file: a pipe that nobody reads while a model runs would stall it.
        self.log = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                     env=env)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.buffered = b""

    def _stop(self, kill):
        if not kill:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(timeout=30)  # a worker stuck in its exit must not stall the sweep
            except subprocess.TimeoutExpired:
                kill = True
        if kill:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.log.close()
        self.proc = None

    def run(self, folder, timeout):
        """The model's record, or {"crash": (exit code, the worker's stderr)} or {"hang": timeout}."""
        if self.proc is None:
            self._start()
        try:
            self.proc.stdin.write((str(folder) + "\n").encode())
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass  # the worker died at start: poll() below says how
        start = time.monotonic()
        while True:
            try:
                self.buffered += os.read(self.proc.stdout.fileno(), 1 << 20) or b""
            except BlockingIOError:
                pass
            while b"\n" in self.buffered:
                line, self.buffered = self.buffered.split(b"\n", 1)
                if line.startswith(b"{"):  # anything else is a print of a dependency's
                    if self.fresh:
                        self._stop(kill=False)
                    else:
                        self.log.seek(0)
                        self.log.truncate()  # drop what the model's steps logged (the worker shares the offset)
                    return json.loads(line)
            if self.proc.poll() is not None:
                self.log.seek(0)
                result = {"crash": (self.proc.returncode, self.log.read())}
                self._stop(kill=False)
                return result
            if time.monotonic() - start > timeout:
                self._stop(kill=True)
                return {"hang": timeout}
            time.sleep(0.01)

    def close(self):
        if self.proc is not None:
            self._stop(kill=False)


def run_all(folders, argv, timeout, jobs=1, fresh=False, on_record=None):
    """Every folder through workers of `argv`, `jobs` at once; the records in the folders' order. `on_record`
    (called under a lock, in the folders' order when jobs is 1) sees each as it comes."""
    local, lock, workers = threading.local(), threading.Lock(), []

    def one(folder):
        if not hasattr(local, "worker"):
            local.worker = Worker(argv, fresh)
            with lock:
                workers.append(local.worker)
        rec = local.worker.run(folder, timeout)
        if on_record is not None:
            with lock:
                on_record(folder, rec)
        return rec

    try:
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            return list(pool.map(one, folders))
    finally:
        for w in workers:
            w.close()
