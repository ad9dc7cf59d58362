"""The main job: calibrate an ONNX model, quantize it, and write its IR, Graphviz text and a drawing for people.

    python3 scripts/main_job.py [MODEL.onnx] [--out DIR] [--samples N] [--methods A,B,...]
                                [--calibration-data A.npy|DIR,...] [--input-shape NAME=1x3x224x224]... [--no-fold]
                                [--keep-float NAME|KIND,...] [--save-ranges FILE | --ranges FILE]
                                [--eval [--eval-samples N] [--evaluation-data B.npy|DIR,...] [--tensors]
                                        [--search-keep-float [DB]] [--search-budget PERCENT] [--search-time SECONDS]]

The calibration samples are the user's when --calibration-data gives them: one entry per model
input, in input order, each a .npy file (C or Fortran order) holding [N, <input dims>] (or one
sample of exactly the input's dims; for an input whose first dimension is 1, also [N, <the other
dims>] or one sample of those) or a folder whose .npy files (in name order) hold that input's
samples, read as npu_eval reads them. Otherwise
they are seeded random values (uniform in [0, 1) for float inputs, 0 or 1 for bool ones, integers
in [1, 8) otherwise), so two runs give the same files, but ranges from them say little about real inputs. ONNX shape
inference gives the calibrator the types of the intermediate tensors; an input dimension left open
(a batch axis, say) is fixed with --input-shape before it runs, and with it every dimension of the
model that names the same symbol (the outputs' batch axis, say). Constant subgraphs (the Shape,
Gather and Concat chains and Constant nodes exporters write for Reshape targets, pads and sizes)
are then folded into initializers, as ONNX Runtime computes them, so that the importer can put the
operators reading them on the NPU, Max/Min of a constant, inference Dropouts, Casts to Double and
back, Slices of attributes and Upsamples (to Resize) are simplified (the same outputs on ONNX Runtime), and
dynamically quantized Conv and
MatMul chains (DynamicQuantizeLinear, ConvInteger or MatMulInteger, Cast, Mul by the scales) become
float Conv and MatMul of the dequantized weights, whose inputs the NPU quantizes by their calibrated
ranges (--eval measures against the model as given); --no-fold keeps the model as given.
--keep-float keeps the nodes it names (by node name or op type, such as Softmax) on ONNX
Runtime in float; a comma inside a name is written \\, (and a backslash \\\\). --save-ranges
calibrates once for every method and writes what the calibration collected, with a digest of the
model as folded and shaped, to FILE; --ranges takes the calibration from such a file (this job's or
npu_eval's) in place of calibrating, for any methods, --keep-float and --eval options: it reads no
calibration samples, and refuses a file of another model.

For each method the job prints the ranges, the operators by kind and the files written (with Graphviz's dot
installed, a drawing .svg of where each operator runs, NPU or ONNX Runtime, and where data crosses); once per
model, what runs on ONNX Runtime (the host) by ONNX kind with the importer's reason, the first operator
whose output shape is unknown and why, and how often data crosses between the NPU and the host. NPU_LOG (for example NPU_LOG=debug) shows the library's
log on stdout, as in the runtime.

With --eval the job then measures each method's quantized graph against the float model: the
npu_eval program (built beside the module) calibrates on the same samples, runs the quantized graph
on the host and the float model on ONNX Runtime over the evaluation samples (--evaluation-data, or
generated ones from another seed), and prints per output the SQNR, the largest absolute error and,
for a classifier, the top-1 agreement, beside the float output's range, with a warning where the
figures say little, and which method did best per output.

The job exits 0 when every method's files are written (and --eval's figures measured), 2 when what was given is
refused before any file is written (an option, a file or folder it names, a setting, a count the files cannot meet,
evaluation samples the graph cannot take), as npu_eval refuses it, 1 when the work fails (ONNX Runtime, a
calibration, memory, a file to write), and 130 on Ctrl-C.
"""
import os
import signal
import sys


class Ending:
    """Ctrl-C over the whole life of the process. While the libraries load, and once the job's
    outcome is decided (`deferred`), it is only noted (`interrupted`): a library that Ctrl-C stops in
    its initialization raises an error of its own, and after the outcome the line is end()'s to
    write. Otherwise it raises KeyboardInterrupt, as Python's own handler does. end() leaves through
    os._exit once its lines are out and the exit functions have run, so that no Ctrl-C falls into
    the interpreter's shutdown, where the handlers are gone and SIGINT would end the job by the
    signal, with no text."""
    deferred = True
    interrupted = False


def on_interrupt(number, frame):
    if not Ending.deferred:
        raise KeyboardInterrupt
    Ending.interrupted = True


# Installed before anything else loads, where scripts/main_job.py runs this as the job (AS_THE_JOB, set before this
# code runs) or it runs as a script itself: a program that imports the job's helpers keeps its own handler.
if globals().get("AS_THE_JOB") or __name__ == "__main__":
    signal.signal(signal.SIGINT, on_interrupt)


def end(code, line=None):
    """Ends the process with `code`, after `line` on stderr; a Ctrl-C noted meanwhile makes it the interrupted
    line and 130. Called with Ending.deferred set."""
    try:
        sys.stdout.flush()
    except (OSError, ValueError):  # a closed pipe: stderr still says why the job ended
        pass
    if line is not None:
        sys.stderr.write(line + "\n")
    import atexit
    import ctypes
    atexit._run_exitfuncs()  # the temporary files' removal; os._exit runs none
    if Ending.interrupted and code != 130:
        code, line = 130, interrupted_text()
        # Past a progress bar that was being drawn.
        sys.stderr.write("{}{}\n".format("\r\x1b[2K" if sys.stderr.isatty() else "", line))
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    # And what C code left in stdio's buffers (a line printf wrote to a pipe), which exit() would flush.
    ctypes.CDLL(None).fflush(None)
    os._exit(code)


# Ctrl-C while the libraries load (a second or so) ends the job once they are loaded, or with the failure of
# one that cannot load: end() then gives the interrupt's line, so what it reads is defined first.
NOTHING_WRITTEN = "interrupted: the job stopped before any method's files were written; no file was left"


class Written:
    """The methods whose files are all written, and the folder: what the line of an interrupted job names."""
    out_dir = None
    methods = []


def interrupted_text():
    """The one line of a job that Ctrl-C stopped."""
    if not Written.methods:
        return NOTHING_WRITTEN
    return "interrupted: the job stopped; the files of the methods done are whole ({} in {})".format(
        ", ".join(Written.methods), Written.out_dir)


import argparse  # noqa: E402 (the handler above comes first)
import atexit  # noqa: E402
import collections  # noqa: E402
import errno  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import pathlib  # noqa: E402
import re  # noqa: E402
import resource  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import contextlib  # noqa: E402


@contextlib.contextmanager
def loading_libraries():
    """Loads what the block imports with Ctrl-C only noted (a library that Ctrl-C stops in its initialization raises an
    error of its own), raised once they are loaded where it was not deferred before; a library that cannot load ends
    the job with its failure."""
    deferred = Ending.deferred
    Ending.deferred = True
    try:
        yield
    except (MemoryError, ImportError) as error:
        # Under a memory limit a library may find no room to load (the module's MemoryError has its own text).
        text = str(error)
        if isinstance(error, MemoryError) and not text.startswith("out of memory: "):
            text = "out of memory: this process could not load its libraries: raise the limit or free memory"
        elif "failed to map segment" in text or "Cannot allocate memory" in text:
            text = "out of memory: this process has no room left to load its libraries ({}) (a limit such as ulimit " \
                   "-v): raise the limit or free memory".format(text)
        elif isinstance(error, ModuleNotFoundError) and error.name == "quorvia_quantizer_impl":
            text += ": build it (cmake --build build) and put its folder on PYTHONPATH (PYTHONPATH=build/python)"
        elif isinstance(error, ModuleNotFoundError) and error.name == "numpy":
            # Another Python than the one the module was built for (a virtual environment's, say).
            text += " for {}: run the job with /usr/bin/python3, which scripts/setup.sh gives numpy, or install numpy " \
                    "for this one".format(sys.executable)
        end(1, "error: {}".format(text))
    Ending.deferred = deferred
    if Ending.interrupted and not deferred:
        raise KeyboardInterrupt


def load_module():
    """The module, before the arguments are read (their checks name its methods): a few milliseconds."""
    global q, METHODS
    with loading_libraries():
        import quorvia_quantizer_impl as q
    METHODS = sorted((n for n in dir(q.CalibrationMethod) if n.isupper()),
                     key=lambda n: int(getattr(q.CalibrationMethod, n)))


def load_numpy():
    """numpy, once the job reads a model: most of a small model's job is its loading (about 55 ms on a Zen 3), which
    no refusal before needs. The model itself the module reads (the onnx package took 16 ms more to load)."""
    global np, DTYPES, ONNX_TYPES
    with loading_libraries():
        import numpy as np
    # ONNX's element type numbers (TensorProto.DataType) of the types the job feeds.
    DTYPES = {1: np.float32, 6: np.int32, 3: np.int8, 2: np.uint8, 7: np.int64, 9: np.bool_}
    ONNX_TYPES = {dtype: onnx_type for onnx_type, dtype in DTYPES.items()}


GENERATED_SAMPLES, GENERATED_EVAL_SAMPLES = 8, 64  # npu_eval's defaults too
SEARCH_ANY = object()  # --search-keep-float without DB: while a step gains
# After an ONNX Runtime step's failure on a model whose dims --input-shape fixed (npu_eval says the same).
SHAPES_MAY_NOT_SUIT = "the shapes given with --input-shape may not suit the model"


class JobError(Exception):
    """A failure the job reports as one line on stderr."""


class UsageError(JobError):
    """What was given refused before the work it asks for: an option, a file or folder it names (the model, samples,
    a ranges file, where the files go), a setting, or a count the files or the memory cannot meet. Exit 2, as
    npu_eval and argparse refuse them; a run that fails (ONNX Runtime, a calibration, a write) is a JobError, exit
    1."""


class Parser(argparse.ArgumentParser):
    """Refuses bad arguments in one line, without the usage block."""

    def error(self, message):
        hint = ""
        if message.startswith("unrecognized arguments: "):
            # A model whose name begins with "-" reads as an option.
            unknown = message[len("unrecognized arguments: "):].split(" ")
            named = [a for a in sys.argv[1:] if a in unknown and a.startswith("-") and os.path.isfile(a)]
            if named:
                hint = "; a model whose name begins with '-' is given as ./{} or after --".format(named[0])
        self.exit(2, "error: {} (--help lists the options){}\n".format(message, hint))


class Once(argparse.Action):
    """Stores an option of one value. Given again with another, the later is used, as argparse does (a wrapper may
    append its own), and said (`_repeated`), as the first is dropped."""

    def __call__(self, parser, namespace, values, option_string=None):
        given = getattr(namespace, self.dest, self.default)
        if self.dest in getattr(namespace, "_given", ()) and given != values:
            # Said once the arguments are read, after their refusals, which stay one line.
            namespace._repeated = getattr(namespace, "_repeated", []) + ["{} is given twice, as {} and as {}: the last "
                                                                          "is used".format(self.option_strings[0],
                                                                                           self.shown(given),
                                                                                           self.shown(values))]
        namespace._given = getattr(namespace, "_given", set()) | {self.dest}
        setattr(namespace, self.dest, values)

    @staticmethod
    def shown(value):
        if value is SEARCH_ANY:
            return "no DB"
        # Escaped as the library quotes a value: a line break in it would split the warning's line.
        text = ",".join(value) if isinstance(value, list) else str(value)
        return "'{}'".format(q._escaped(os.fsencode(text)))


def count_text(n, one, many=None):
    """"1 method", "2 methods": a number with its noun in agreement, as the library's count_text writes it."""
    return "{} {}".format(n, one if n == 1 else (many or one + "s"))


def count(text):
    """A sample count: decimal digits (0-9 only) of at least 1, read as npu_eval reads one: int() also takes " 3",
    "+3", "3_000" and other scripts' digits."""
    shown = q._escaped(os.fsencode(text))
    digits = text.isascii() and text.isdigit()
    if not digits and not (text[:1] == "-" and text[1:].isascii() and text[1:].isdigit()):
        raise argparse.ArgumentTypeError("needs a count in decimal digits (such as 8), not '{}'".format(shown))
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("needs a count of at least 1, not '{}'".format(shown))
    if value > 2 ** 64 - 1:  # the module takes no more (npu_eval refuses it too)
        raise argparse.ArgumentTypeError("needs a count of at most {}, not '{}'".format(2 ** 64 - 1, shown))
    return value


def path_text(text):
    """A path an option gives: an empty one would read as the option not given, and the job go on without it."""
    if not text:
        raise argparse.ArgumentTypeError("needs a path, not ''")
    return text


def input_shape(text):
    """NAME=1x3x224x224 as (name, [1, 3, 224, 224])."""
    name, _, dims = text.rpartition("=")
    try:
        values = [int(d) for d in dims.split("x")]
    except ValueError:
        values = []
    if name and values and 0 in values and min(values) >= 0 and max(values) < 2 ** 63:
        raise argparse.ArgumentTypeError("gives input '{}' dimension {} as 0: give sizes of at least 1".format(
            name, values.index(0)))
    if not name or not values or min(values) < 1 or max(values) >= 2 ** 63:  # ONNX dims are int64
        raise argparse.ArgumentTypeError("needs NAME=DIMS such as input=1x3x224x224, not '{}'".format(text))
    return name, values


def search_target(text):
    """--search-keep-float's DB: a finite decimal number."""
    value = decimal(text)
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError("needs a finite DB to reach, not '{}'".format(q._escaped(os.fsencode(text))))
    return value


# A decimal number alone, as npu_eval reads one: float() also takes blanks around it and "1_0", strtod hexadecimal.
DECIMAL = re.compile(r"-?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")


def decimal(text):
    """The number `text` writes in decimal, else NaN (which every bound refuses)."""
    return float(text) if DECIMAL.fullmatch(text) else float("nan")


def search_budget(text):
    """--search-budget: the percent of host time the search may add, 0 or more."""
    value = decimal(text)
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError("needs the percent of host time the search may add, 0 or more (such as 10), "
                                         "not '{}'".format(q._escaped(os.fsencode(text))))
    return value


def search_time(text):
    """--search-time: the seconds the search may take, more than 0."""
    value = decimal(text)
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError("needs the seconds the search may take, more than 0 (such as 600), "
                                         "not '{}'".format(q._escaped(os.fsencode(text))))
    return value


def keep_float_names(text):
    """Node names or op types separated by commas (a name's own comma written \\,), as npu_eval reads them."""
    names = q._split_list_option(text)
    if not all(names):
        raise argparse.ArgumentTypeError("needs node names or op types separated by commas, such as Softmax, not "
                                         "'{}'".format(q._escaped(text)))
    return names


def method_names(text):
    """Methods by name in any case, or ALL."""
    if text.upper() == "ALL":
        return list(METHODS)
    wanted = []
    for name in text.split(","):
        if name.upper() not in METHODS:
            raise argparse.ArgumentTypeError("unknown calibration method '{}'; known: {}".format(name, ", ".join(METHODS)))
        if name.upper() not in wanted:  # named twice: its files and figures once
            wanted.append(name.upper())
    return wanted


def read_model(path, folder=None):
    """The model's bytes, or JobError naming the file; `folder`, the model's own, is where a Constant's external
    value may be."""
    try:
        path.stat()
    except OSError as error:
        if error.errno in (errno.ENOENT, errno.ENOTDIR):
            raise UsageError("model file {} does not exist: give the path of an ONNX model file".format(quoted(path)))
        raise UsageError("cannot read {}: {}".format(quoted(path), error.strerror or error))
    if path.is_dir():
        raise UsageError("{} is a folder, not an ONNX model file: give the path of an ONNX model file".format(
            quoted(path)))
    try:
        data = path.read_bytes()
    except OSError as error:
        raise UsageError("cannot read {}: {}".format(quoted(path), error.strerror or error))
    load_numpy()  # what the job does from here on needs it; its refusals above did not
    refusal = q._model_refusal(data)  # what npu_eval says of bytes that are no model
    if refusal is not None:
        raise UsageError("{} is not an ONNX model: {}".format(quoted(path), refusal))
    try:
        q._check_model(data, folder)
    except RuntimeError as error:
        raise UsageError("{}: {}".format(quoted(path), error_text(error)))
    return data


def keep_float_given(args):
    return any(names for names in args.keep_float)


def folded(data, path):
    """The model's bytes with its constant subgraphs folded, and the line that says what went."""
    try:
        # A Constant's value kept in an external file is read from the model's own folder.
        result = q._folding(data, path.parent)
    except MemoryError as error:  # --no-fold would not help: what follows needs the memory too
        raise JobError(memory_text(error, "folding the constant subgraphs of {}".format(quoted(path))))
    except RuntimeError as error:
        # --no-fold is advised only where it would go on: a weight file it cannot read either is refused as it is,
        # and so is ONNX Runtime's library not loading, which every step after needs as well
        external_constants_read(data, path)
        if str(error).startswith("failed to load ONNX Runtime from "):
            raise JobError("folding the constant subgraphs of {} fails: {}".format(quoted(path), error_text(error)))
        raise JobError("folding the constant subgraphs of {} fails: {} (--no-fold keeps the model as given)".format(
            quoted(path), error_text(error)))
    return result["model"], result["line"]


def external_constants_read(data, path):
    """The model's bytes with each Constant's value kept in a file of its folder read into it: the calibrator and
    npu_eval get the model as bytes, which have no folder."""
    try:
        return q._read_external_constants(data, path.parent)
    except RuntimeError as error:
        raise UsageError("{}: {}".format(quoted(path), error))


def prepared_model(args, model_path, keep_unfolded=False):
    """The model's bytes as the job infers their shapes (its inputs' --input-shape fixed, then folded or its external
    Constants read in), the folding's line and, when `keep_unfolded`, the model before folding."""
    data = fix_input_shapes(read_model(model_path, model_path.parent), args.input_shape)
    if args.no_fold:
        return external_constants_read(data, model_path), None, None
    unfolded = data if keep_unfolded else None
    data, folding_line = folded(data, model_path)
    return data, folding_line, unfolded


def dims_text(dims):
    return "[{}]".format(", ".join(str(d) for d in dims))


def fix_input_shapes(data, shapes):
    """The model's bytes with the dims of the inputs --input-shape names fixed as npu_eval fixes them: each symbol a
    fixed dimension names is fixed wherever the graph declares it, and the old value information goes."""
    if not shapes:
        return data
    inputs = {name: elem_type for name, elem_type, _, _ in q._graph_inputs(data)}
    for name, dims in shapes:  # before the module, which takes dims of 64 bits
        if name in inputs:
            check_sample_bytes(name, dims, DTYPES.get(inputs[name], np.float32), 1)
    try:
        return q._fix_input_shapes(data, shapes)
    except RuntimeError as error:
        raise UsageError(error)


def model_inputs(data, ranges=None, samples=(None, None)):
    """(name, shape, dtype) of every graph input that is not an initializer (`data`: the model's bytes, which the job
    holds already: made again, they took 85 ms of a 100 MB model); JobError naming each input left with unknown
    dimensions, with the dims the ranges file was calibrated at as their fix where `ranges` (the file, the model's
    path and whether it is folded) tells them, else those the files of `samples` (--calibration-data and
    --evaluation-data as given) fix."""
    try:
        if not ranges and any(samples):
            try:
                q._check_static_inputs(data)
            except RuntimeError:  # the data's dims, where its files fix them: placeholders fit none of its samples
                q._check_static_inputs(data, calibration_data=samples[0], evaluation_data=samples[1])
                raise
        if ranges:
            path, model_path, fold = ranges
            try:
                q._check_static_inputs(data)
            except RuntimeError:  # the file's dims, where it tells them, are the one fix that it takes
                q._check_static_inputs(data, path, read_model(model_path, model_path.parent), fold,
                                       str(model_path.parent))
                raise
        q._check_static_inputs(data)
        q._check_fed_inputs(data)  # a type the calibrator does not feed, in npu_eval's words
    except RuntimeError as error:
        raise UsageError(error)
    return [(name, dims, DTYPES[elem_type]) for name, elem_type, dims, initialized in q._graph_inputs(data)
            if not initialized]


def check_sample_bytes(name, dims, dtype, number, shapes_given=True):
    """Refuses `number` samples of an input that would not fit the memory this process has, before any is made; the
    advice names --input-shape when it fixed the model's open dims (`shapes_given`)."""
    try:
        q._check_sample_bytes(name, list(dims), np.dtype(dtype).itemsize, number, shapes_given)
    except RuntimeError as error:
        raise UsageError(str(error))


def generated_samples(inputs, number, seed=0, shapes_given=True):
    """Seeded samples: uniform in [0, 1) for float inputs, 0 or 1 for bool ones (a mask or a condition, both ways
    taken), integers in [1, 8) otherwise (never 0, which an integer input dividing another would make a division
    by zero)."""
    rng = np.random.default_rng(seed)
    out = [[] for _ in range(number)]
    for sample in out:
        for name, dims, dtype in inputs:
            # Within the bound a limit it does not see (ulimit -v) may still refuse the memory.
            try:
                sample.append(rng.random(dims, dtype=np.float32) if dtype == np.float32
                              else rng.integers(0, 2, size=dims).astype(dtype) if dtype == np.bool_
                              else rng.integers(1, 8, size=dims).astype(dtype))
            except MemoryError:
                raise JobError(q._sample_allocation_failure(name, dims, np.dtype(dtype).itemsize, number, shapes_given))
    return out


def read_samples(spec, inputs, number, evaluation=False):
    """Samples from one .npy file or folder per input, read as npu_eval reads them; the first `number` (all
    when None). Evaluation samples may hold NaN where only ONNX Runtime reads it (an attention mask): a NaN the
    graph makes codes of is refused once the first graph is made, before any method's files are written
    (_evaluation_nan_refusal)."""
    try:
        return q._read_npy_samples([(n, d, ONNX_TYPES[t]) for n, d, t in inputs], q._split_list_option(spec), number,
                                   taking_nan=evaluation)
    except RuntimeError as error:
        raise UsageError(str(error))


def operators_by_kind(dot):
    """Operator kinds counted from the drawing's operator labels ("O<i>] <Kind>..."), each at the start of a line of
    its own: a name holding "O7] Evil" is drawn inside a label, where no line starts (its line breaks are escaped)."""
    return collections.Counter(re.findall(r"^        <TD colspan='\d+'>O\d+\] ([A-Za-z0-9_]+)", dot, re.M))


def shown_name(path):
    """A file's name as text the module takes: the bytes of a name that is not UTF-8 escaped (\\xff), as the library
    shows them; as they are, they could not reach it (the job ended in a traceback with its files half written)."""
    return os.fsencode(path.name).decode("utf-8", "backslashreplace")


def drawing_title(model_path, method, graph):
    """The drawing's heading: the model, the method and what runs where."""
    placement = q._placement(graph)
    host = sum(kind["count"] for kind in placement["on_host"].values())
    return "{} ({}): {} operators, {} on the NPU, {} on ONNX Runtime; data crosses {}".format(
        shown_name(model_path), method, placement["operators"], placement["operators"] - host, host,
        count_text(placement["to_host"] + placement["to_npu"], "time"))


def mkstemp_beside(path, suffix):
    """mkstemp's new file beside `path`, named the start of its name, a dot, 8 letters and `suffix`: (fd, name). The
    start is the name whole where that fits the bound of its folder's names, else its first bytes that do, so that
    every name the checks before the work pass is written (eCryptfs, say, takes 143 bytes)."""
    start = os.fsdecode(q._part_name_start(os.fsencode(path.name), name_max(path.parent), 1 + 8 + len(suffix)))
    return tempfile.mkstemp(dir=str(path.parent), prefix=start + ".", suffix=suffix)


def through_links(path):
    """The file a write to `path` reaches: where `path` is a symbolic link, the file it leads to (links to links
    followed), which need not exist yet, so that a write replaces that file and leaves the link; else `path`. A link
    that leads back to itself is refused. The tools' own reading of the links."""
    reached = q._written_through_links(os.fsencode(pathlib.Path(path)))
    if reached is None:
        raise UsageError("{} is a symbolic link that leads back to itself: give the path of a file to write".format(
            quoted(path)))
    return pathlib.Path(os.fsdecode(reached))


def temporary_beside(path):
    """A new file beside `path` to be renamed onto it once whole: (fd, name). mkstemp makes it 0600; it takes the
    mode any file the user creates would have (0666 less the umask), which the rename keeps."""
    fd, part = mkstemp_beside(path, ".part")
    os.fchmod(fd, 0o666 & ~q._umask())  # read, not set: another thread may be creating a file meanwhile
    return fd, part


def quoted(path):
    """A path between quotes, as the library quotes one (a line break of it shown escaped); given as its bytes, so that
    a name that is not UTF-8 shows its bytes escaped (as a str it could not reach the library)."""
    return "'{}'".format(q._escaped(os.fsencode(path)))


def shown_path(path):
    """A path as a message of one line shows it without quotes: as it is, but for a line break, a tab and the bytes of
    a name that is not UTF-8, shown escaped as between quotes (and a backslash, so that the escapes read back)."""
    return q._escaped(os.fsencode(path), "\0")  # a path holds no NUL: no quote mark is escaped


def file_path_refusal(path):
    """Why no file can be written at `path`, told before the work that would write it, in npu_eval's words (its own
    check); None where it may be."""
    return q._file_path_refusal(os.fsencode(pathlib.Path(path)))


def name_max(folder):
    """The longest file name in bytes that the file system of `folder` takes (as the tools read it); where it states
    no bound, none is too long."""
    limit = q._name_max(os.fsencode(folder))
    return sys.maxsize if limit is None else limit


def out_folder_refusal(out_dir):
    """Why the files cannot go into `out_dir` (made where missing), told before any work; None where they can."""
    for folder in [out_dir, *out_dir.parents]:
        if os.path.isdir(folder):
            if not os.access(folder, os.W_OK | os.X_OK):
                return "--out: the folder {} cannot be written: give another".format(quoted(folder))
            made = out_dir.relative_to(folder).parts if folder != out_dir else ()
            long = [part for part in made if len(os.fsencode(part)) > name_max(folder)]
            if long:
                return "--out: the name {} ({} bytes) is longer than the file system of {} takes ({} bytes): give a " \
                       "shorter one".format(quoted(long[0]), len(os.fsencode(long[0])), quoted(folder), name_max(folder))
            return None
        if os.path.islink(folder):  # a link to nothing: made, the folder would not be where the link points
            return "--out: {} is a link to {}, which does not exist: create that folder or give another".format(
                quoted(folder), quoted(os.readlink(folder)))
        if os.path.lexists(folder):
            return "--out: {} is a file, not a folder: give a folder for the .dfg, .dot and .svg files".format(
                quoted(folder))
    return None


def long_name_refusal(out_dir, model_path, methods):
    """Why the files of `methods` ("<model>.<method>.dfg" and the like) cannot have their names in `out_dir`: longer
    than its file system takes; None where they fit."""
    folder = next(d for d in [out_dir, *out_dir.parents, pathlib.Path(".")] if os.path.isdir(d))
    limit = name_max(folder)
    longest = max(("{}.{}.dfg".format(model_path.stem, m.lower()) for m in methods), key=lambda n: len(os.fsencode(n)))
    if len(os.fsencode(longest)) <= limit:
        return None
    return ("the model's files would be named after it, such as {} ({} bytes), longer than the file system of {} takes "
            "({} bytes): give the model a shorter name".format(quoted(longest), len(os.fsencode(longest)), quoted(folder),
                                                              limit))


def write_whole(path, data):
    """Writes `data` (bytes or text) to `path` whole or not at all: into a temporary name beside it, renamed once
    complete, so that a job that fails midway (out of memory, a full disk) leaves no cut-short file under the name."""
    path, part = through_links(path), None
    try:
        fd, part = temporary_beside(path)  # a folder that cannot be written refuses it already
        with os.fdopen(fd, "wb") as out:
            out.write(data if isinstance(data, bytes) else data.encode())
        os.replace(part, str(path))
    except BaseException as error:
        try:
            if part is not None:
                os.unlink(part)
        except FileNotFoundError:  # renamed already: Ctrl-C came as os.replace returned
            pass
        if isinstance(error, OSError):
            raise JobError("cannot write {}: {}".format(quoted(path), error.strerror or error))
        raise


def write_drawing(graph, path, title, tensor_sqnr=None):
    """Renders the drawing for people into `path` (.svg) with Graphviz's dot; False when dot is missing. A drawing
    that fails is a warning: the quantization succeeded and the method's other files are whole; None then."""
    dot = shutil.which("dot")
    if dot is None:
        return False
    text = graph._drawing(tensor_sqnr or {}, title)
    if sys.stderr.isatty():  # the layout of a graph of a thousand operators takes seconds
        sys.stderr.write("\r\x1b[2Kdrawing {} with Graphviz's dot ...".format(shown_path(path.name)))
        sys.stderr.flush()
    # Graphviz is no part of this build: a sanitizer build's runtime, preloaded into the interpreter,
    # would report on its own threads.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    # Drawn under a temporary name and renamed once whole (see write_whole); in a process of its own, whose
    # abort (GLib ends the process when it cannot start a thread) leaves the job going.
    fd, part = temporary_beside(through_links(path))
    os.close(fd)
    try:
        try:
            result = subprocess.run([dot, "-Tsvg", "-o", part], input=text, capture_output=True, text=True, env=env)
            failure = None if result.returncode == 0 else drawing_failure(result)
        except OSError as error:  # no room to start it
            failure = DOT_MEMORY_TEXT if error.errno in (errno.ENOMEM, errno.EAGAIN) else \
                "Graphviz's dot could not start: {}".format(error.strerror or error)
        if failure is None:
            os.replace(part, str(through_links(path)))
    finally:
        if os.path.exists(part):
            os.unlink(part)
    if sys.stderr.isatty():
        sys.stderr.write("\r\x1b[2K")
        sys.stderr.flush()
    if failure is not None:
        sys.stdout.flush()
        sys.stderr.write("warning: drawing {} failed: {}; the .dfg and .dot files are whole\n".format(quoted(path), failure))
        return None
    return True


# Graphviz's words (and GLib's, and the C library's) for memory it could not have, and the job's for them.
DOT_MEMORY_WORDS = ("out of memory", "cannot allocate memory", "error creating thread", "failed to allocate")
DOT_MEMORY_TEXT = "out of memory: Graphviz's dot could not allocate what the drawing needs or start a thread for it " \
    "(a limit such as ulimit -v): raise the limit or free memory"


def drawing_failure(result):
    """Why dot failed, on one line: under a memory limit (its words, or a signal where the process has a limit on its
    address space) the tools' memory text, else dot's own last line."""
    said = result.stderr.strip()
    limited = resource.getrlimit(resource.RLIMIT_AS)[0] != resource.RLIM_INFINITY
    if any(w in said.lower() for w in DOT_MEMORY_WORDS) or (result.returncode < 0 and limited):
        return DOT_MEMORY_TEXT
    if result.returncode < 0:
        return "Graphviz's dot ended with signal {}".format(-result.returncode)
    return "Graphviz's dot could not draw it: {}".format(said.splitlines()[-1] if said else
                                                         "exit code {}".format(result.returncode))


# The types the module's failures come as, whose text is all a user needs to read.
LIBRARY_ERRORS = (RuntimeError, ValueError, NotImplementedError, TypeError, OSError)


def error_text(error):
    """The error and its causes on one line: the module puts what to do in the cause. The type's name comes first
    only where the text alone would not say what failed: an error without a text, or one the module does not raise
    (a fault of the job's own, a KeyError say)."""
    text = str(error).rstrip()
    if not text or not (type(error) is Exception or isinstance(error, LIBRARY_ERRORS)):
        text = "{}: {}".format(type(error).__name__, text) if text else type(error).__name__
    cause = error.__cause__
    while cause is not None:
        text += ": {}".format(cause)
        cause = cause.__cause__
    return text


def parse_arguments(root):
    parser = Parser(prog="main_job.py", description=__doc__.split("\n\n", 1)[0],
                    epilog="\n\n".join(__doc__.split("\n\n")[2:]),
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("model", nargs="?", type=path_text, default=str(root / ".deps" / "models" / "ocr_cls.onnx"),
                        help="the float ONNX model (default: %(default)s)")
    parser.add_argument("--out", action=Once, type=path_text, default=str(root / "build" / "main_job"),
                        help="the folder of the .dfg, .dot and .svg files (default: %(default)s)")
    parser.add_argument("--samples", action=Once, type=count, default=None,
                        help="calibration samples (default: {} generated ones, or every sample of "
                             "--calibration-data)".format(GENERATED_SAMPLES))
    parser.add_argument("--calibration-data", action=Once, type=path_text, metavar="A.npy|DIR,...", default=None,
                        help="the calibration samples: a .npy file or a folder of them per input, in input order "
                             "(default: generated samples)")
    parser.add_argument("--input-shape", metavar="NAME=DIMS", type=input_shape, action="append", default=[],
                        help="fixes the dims of an input with open ones, e.g. input=1x3x224x224 (repeatable; "
                             "default: the model's own)")
    parser.add_argument("--methods", action=Once, type=method_names, default="MIN_MAX_ASYM,PERCENTILE_SYM",
                        help="comma-separated calibration methods in any case, or ALL for the ten: {} "
                             "(default: MIN_MAX_ASYM,PERCENTILE_SYM)".format(", ".join(METHODS)))
    parser.add_argument("--no-fold", action="store_true",
                        help="keep the model's constant subgraphs as given (default: fold them into initializers)")
    parser.add_argument("--keep-float", metavar="NAME|KIND,...", type=keep_float_names, action="append", default=[],
                        help="keep the ONNX nodes of these names or op types (e.g. Softmax) on ONNX Runtime in float "
                             "(repeatable; default: none)")
    parser.add_argument("--save-ranges", action=Once, type=path_text, metavar="FILE", default=None,
                        help="calibrate once for every method and write the calibration to FILE for --ranges "
                             "(default: each method calibrates, nothing is kept)")
    parser.add_argument("--ranges", action=Once, type=path_text, metavar="FILE", default=None,
                        help="take the calibration from FILE, which --save-ranges wrote for this model, in place of "
                             "calibrating (no --samples or --calibration-data then)")
    parser.add_argument("--eval", action="store_true",
                        help="measure the quantized graphs against the float model (runs npu_eval)")
    parser.add_argument("--eval-samples", action=Once, type=count, default=None,
                        help="evaluation samples for --eval (default: {} generated ones, or every sample of "
                             "--evaluation-data)".format(GENERATED_EVAL_SAMPLES))
    parser.add_argument("--evaluation-data", action=Once, type=path_text, metavar="B.npy|DIR,...", default=None,
                        help="with --eval: the evaluation samples, as --calibration-data (default: generated ones)")
    parser.add_argument("--tensors", action="store_true",
                        help="with --eval: the SQNR of every quantized tensor, also drawn in the .svg drawings")
    parser.add_argument("--search-keep-float", action=Once, metavar="DB", nargs="?", type=search_target, const=SEARCH_ANY,
                        default=None,
                        help="with --eval: search, measured, for what to keep in float until every output reaches DB "
                             "(without DB, while a step gains); prints each step and the --keep-float to reuse")
    parser.add_argument("--search-budget", action=Once, metavar="PERCENT", type=search_budget, default=None,
                        help="with --search-keep-float: how much the host time may grow (default: 10)")
    parser.add_argument("--search-time", action=Once, metavar="SECONDS", type=search_time, default=None,
                        help="with --search-keep-float: end the search after SECONDS with the set found so far")
    parser.add_argument("--eval-program", action=Once, type=path_text, default=None,
                        help="the npu_eval program (default: tools/npu_eval beside the module's build folder)")
    return parser.parse_args()


def show_warning(message, category, filename, lineno, file=None, line=None):
    """Writes a warning of the module as the job's own line, without Python's source line."""
    text = str(message)
    if text.startswith("keep_float: "):  # the module names its argument; the job's user gave the option
        text = "--keep-float: " + text[len("keep_float: "):]
    sys.stderr.write("warning: {}\n".format(text))


def main():
    warnings.showwarning = show_warning
    # quantize's word on an operator the host model cannot compute is given once below, in the job's words.
    warnings.filterwarnings("ignore", message="the host model cannot compute ", category=UserWarning)
    # The job gives every tensor its calibrated range itself: quantize's word on a QDQ model's outputs that take them
    # in place of the model's quantization asks to leave out of the ranges what no option of the job leaves out.
    warnings.filterwarnings("ignore", message="tensor_name_to_range gives a range to .* DequantizeLinear of the model",
                            category=UserWarning)
    root = pathlib.Path(__file__).resolve().parents[1]
    args = parse_arguments(root)
    wanted = args.methods
    if not args.eval and (args.evaluation_data or args.eval_samples or args.tensors):
        raise UsageError("--evaluation-data, --eval-samples and --tensors apply with --eval only: add --eval")
    if not args.eval and args.search_keep_float is not None:
        raise UsageError("--search-keep-float measures with --eval: add --eval")
    if not args.eval and args.eval_program is not None:  # else it would be taken without a word and run nothing
        raise UsageError("--eval-program names the npu_eval program that --eval runs: add --eval")
    if args.search_budget is not None and args.search_keep_float is None:
        raise UsageError("--search-budget bounds the search of --search-keep-float: add it")
    if args.search_time is not None and args.search_keep_float is None:
        raise UsageError("--search-time bounds the search of --search-keep-float: add it")
    if args.ranges and args.save_ranges:
        raise UsageError("--ranges reads a calibration and --save-ranges writes one: give one of them")
    if args.ranges and (args.samples or args.calibration_data):
        raise UsageError("--ranges takes the calibration from its file: leave out --samples and --calibration-data")
    refusal = file_path_refusal(args.save_ranges) if args.save_ranges else None  # refused before any work
    if refusal:
        raise UsageError("--save-ranges: " + refusal)
    refusal = out_folder_refusal(pathlib.Path(args.out))  # so is a folder the files cannot go to
    if refusal:
        raise UsageError(refusal)
    if args.eval:
        eval_program(args, root)  # missing, it is refused before any work
    try:
        q._calibration_memory()  # a bad NPU_CALIBRATION_MEMORY is refused before any work
    except ValueError as error:
        raise UsageError(str(error))
    try:  # so are hardware and compiler configurations that cannot be made, which every method would fail on
        q._check_settings()
    except RuntimeError as error:
        raise UsageError(error_text(error))
    for line in getattr(args, "_repeated", []):
        sys.stderr.write("warning: {}\n".format(line))
    model_path = pathlib.Path(args.model)
    refusal = long_name_refusal(pathlib.Path(args.out), model_path, wanted)  # a file system's bound on a file name
    if refusal:
        raise UsageError(refusal)
    # A Constant's external value is read from the model's own folder, by folding or before the model goes on as given.
    # The model goes on as its bytes alone: beside each step's own copies of the weights, a decoded model would hold
    # them once more.
    # `unfolded`: the model as given, which a --keep-float name that folding removed is read against.
    data, folding_line, unfolded = prepared_model(args, model_path, keep_float_given(args))
    # The calibrator reads every intermediate tensor's type from the model's value information,
    # which exported models often leave out: ONNX's shape inference fills it in (as npu_eval runs it).
    # Its bytes alone go on: onnx's message of them would hold the weights once more, and reading and writing it
    # again took time for the same model.
    try:
        model_bytes = q._infer_shapes(data)
    except RuntimeError as error:  # the library's InferenceError and its relatives
        raise UsageError("ONNX shape inference fails on {}: {}".format(quoted(model_path), error))
    data = None
    keep_float = [name for names in args.keep_float for name in names]
    try:
        q._check_made_constants(model_bytes)  # before a session computes them
        q._check_keep_float(model_bytes, keep_float, "--keep-float", unfolded)
        q._check_settings(model_bytes)  # a permute_input of another count than the inputs, each after its float run
    except RuntimeError as error:
        raise UsageError("{}: {}".format(quoted(model_path), error_text(error)))
    unfolded = None  # read by the check alone
    inputs = model_inputs(model_bytes, (args.ranges, model_path, not args.no_fold) if args.ranges and
                          not args.input_shape else None,
                          (None, None) if args.input_shape else (args.calibration_data, args.evaluation_data))

    made_again = []

    def before_inference():
        # Older builds' ranges files hold the digest of the model inferred without data propagation: the model is
        # made again for a file of another digest only, as holding it would keep its weights once more.
        made_again.append(True)
        return prepared_model(args, model_path)[0]
    loaded_ranges = args.ranges
    if args.ranges:
        data = None
        try:  # a file of another model is refused before any method starts
            checked = q.Calibrator(model_bytes, getattr(q.CalibrationMethod, wanted[0]))
            checked.load_ranges(args.ranges, _before_inference=before_inference)
        except (OSError, ValueError) as error:
            raise UsageError(str(error).replace("save_ranges", "--save-ranges").replace(
                "input_shapes or folding", "--input-shape or --no-fold").replace(
                "give fold_onnx_constants(model) to the Calibrator", "leave out --no-fold"))
        if made_again:  # an older build's file, written once under this model's digest for every method to load
            loaded_ranges = rewritten_ranges(checked, args.ranges)
        checked = None
    elif args.calibration_data:
        data = read_samples(args.calibration_data, inputs, args.samples)
    else:
        for name, dims, dtype in inputs:
            check_sample_bytes(name, dims, dtype, args.samples or GENERATED_SAMPLES, bool(args.input_shape))
        data = generated_samples(inputs, args.samples or GENERATED_SAMPLES, shapes_given=bool(args.input_shape))
        try:  # before any run: ONNX Runtime would end the process on a division by zero
            q._check_generated_divisors(model_bytes, data, "--calibration-data")
        except RuntimeError as error:
            raise UsageError("{}: {}".format(quoted(model_path), error))
    # The evaluation's data is read and checked before the first method starts, not after every one is written;
    # a NaN in it once the first graph is made, which says whether it makes codes of it, before its files.
    eval_count = args.eval_samples or GENERATED_EVAL_SAMPLES
    if args.eval and args.evaluation_data:
        eval_count = len(read_samples(args.evaluation_data, inputs, args.eval_samples, evaluation=True))
    elif args.eval:
        for name, dims, dtype in inputs:
            check_sample_bytes(name, dims, dtype, args.eval_samples or GENERATED_EVAL_SAMPLES, bool(args.input_shape))
    out_dir = pathlib.Path(args.out)
    made_dirs = [d for d in [out_dir, *out_dir.parents] if not d.exists()]  # innermost first
    try:
        out_dir.mkdir(parents=True, exist_ok=True)
    except OSError as error:  # made meanwhile as a file, say
        raise JobError("--out: cannot make the folder {}: {}".format(quoted(out_dir), error.strerror or error))
    # Every way out before a method's files are written (a refusal, a failure, Ctrl-C) leaves what the job found;
    # registered first, so run last, once the temporary files beside them are gone.
    atexit.register(leave_made_folders, made_dirs)
    Written.out_dir = out_dir

    print("model {} ({} bytes with inferred shapes), inputs {}, {}".format(
        shown_path(model_path), len(model_bytes), ", ".join("{}{}".format(n, d) for n, d, _ in inputs),
        "calibration from {}".format(quoted(args.ranges)) if args.ranges else count_text(
            len(data), ("calibration" if args.calibration_data else "generated") + " sample")))
    if folding_line:
        print(folding_line)
    ranges_file = loaded_ranges or (save_calibration(model_bytes, wanted[0], data, args.save_ranges, model_path,
                                                     not args.calibration_data, bool(args.input_shape))
                                    if args.save_ranges else None)
    if not args.calibration_data and not args.ranges:
        kinds, images = q._generated_values_text(model_bytes, "--calibration-data FILE.npy")
        print("note: the samples are generated ({}), so the ranges say little about real inputs: give real ones with "
              "--calibration-data FILE.npy{}".format(kinds, images))
    failed, placement_shown, drawings, groups_shown = [], False, {}, False
    nan_checked = not (args.eval and args.evaluation_data)
    for name in wanted:
        method = getattr(q.CalibrationMethod, name)
        started = time.perf_counter()
        step = "calibrating with " + name
        made = False
        try:
            try:  # ONNX Runtime's steps
                # The last method's calibrator (its session holds the weights again) goes before this one is made,
                # and so do its graph and IR bytes (a drawing redrawn with --tensors keeps its graph).
                calibrator = graph = dot = ir = None
                calibrator = q.Calibrator(model_bytes, method)
                made = True
                if ranges_file:  # the one calibration of every method
                    calibrator.load_ranges(ranges_file, _before_inference=before_inference)
                else:
                    if not groups_shown and calibrator._groups_text():  # the same for every method
                        print(calibrator._groups_text())
                        groups_shown = True
                    calibrator.collect_data(data)
            except RuntimeError as error:
                # Generated integers may be what ONNX Runtime refuses (indices past a table): beneath it, so.
                hint = None if args.calibration_data or args.ranges else q._generated_indices_text(
                    model_bytes, "calibration", "--calibration-data")
                if not args.input_shape and hint is None:
                    raise
                raise RuntimeError(": ".join([error_text(error)] + ([SHAPES_MAY_NOT_SUIT] if args.input_shape else []) +
                                             ([hint] if hint else []))) from None
            ranges = calibrator.compute_range(sys.stderr.isatty())
            calibrator = None  # nor is it kept beside the quantization
            calibrated = time.perf_counter()
            step = "quantizing with " + name
            graph = q.quantize_keeping_float(model_bytes, ranges, keep_float)
            quantized = time.perf_counter()
            step = "writing the IR of " + name
            dot = graph._to_dot()
            ir = bytes(graph)
        except MemoryError as error:  # an allocation no bound foresaw, named by its step as npu_eval names it
            print("{}: failed: {}".format(name, memory_text(error, step)))
            failed.append(name)
            continue
        except Exception as error:  # report every method, then fail the job
            if not made and isinstance(error, RuntimeError) and not failed and not Written.methods:
                # No calibrator is made of the model (its session refused it): every method would fail alike,
                # so the job refuses the model once, as npu_eval does before any method.
                raise JobError(error_text(error)) from None
            print("{}: failed: {}".format(name, error_text(error)))
            failed.append(name)
            continue
        if not nan_checked:
            # npu_eval refuses a NaN the graph makes codes of, which it says only once every method's files are
            # written: the job says it before any is. What runs where is the same for every method.
            try:
                refusal = q._evaluation_nan_refusal(graph, [(n, d, ONNX_TYPES[t]) for n, d, t in inputs],
                                                    q._split_list_option(args.evaluation_data), args.eval_samples)
            except RuntimeError as error:  # the files read at the start, read again
                raise UsageError(str(error))
            if refusal:
                raise UsageError(refusal)
            nan_checked = True
        # Files per method: "<model>.<method>.dfg", ".dot" and the drawing for people, ".svg".
        stem = "{}.{}".format(model_path.stem, name.lower())
        dfg_path, dot_path, svg_path = (out_dir / (stem + suffix) for suffix in (".dfg", ".dot", ".svg"))
        try:
            write_whole(dfg_path, ir)
            write_whole(dot_path, dot)
            title = drawing_title(model_path, name, graph)
            if write_drawing(graph, svg_path, title):
                drawings[name] = (graph if args.tensors else None, svg_path, title)
        except KeyboardInterrupt:
            # A method's files are whole together or not there: what is written of this one goes.
            for path in (dfg_path, dot_path, svg_path):
                if path.exists():
                    path.unlink()
            raise
        Written.methods.append(name)
        kinds = operators_by_kind(dot)
        print("{}: {} ranges in {:.2f} s; quantized in {:.2f} s; {} operators ({}); {} ({} bytes), {} ({} bytes)".format(
            name, len(ranges), calibrated - started, quantized - calibrated, sum(kinds.values()),
            ", ".join("{} {}".format(k, n) for k, n in kinds.most_common()),
            shown_path(dfg_path), len(ir), shown_path(dot_path), len(dot.encode())))
        if not placement_shown:  # the import, and so what runs where, is the same for every method
            shown = q._placement(graph, folded=not args.no_fold)
            print("\n".join([shown["npu_line"]] + shown["lines"]))
            placement_shown = True
            # What the NPU takes but the host model cannot compute: nothing (--eval, run_on_host) checks it.
            sys.stdout.flush()
            for refusal in q._host_refusals(graph):
                sys.stderr.write("warning: {}\n".format(refusal["line"]))
    graph = dot = ir = None  # the last method's, not beside the evaluation
    if args.save_ranges:
        os.replace(ranges_file, str(through_links(args.save_ranges)))
        print("ranges of every method saved to {} ({})".format(quoted(args.save_ranges),
                                                              count_text(len(data), "calibration sample")))
    if drawings:
        print("drawings of where each operator runs: {}".format(", ".join(shown_path(p) for _, p, _ in drawings.values())))
    elif not failed and shutil.which("dot") is None:
        print("note: Graphviz's dot is not installed (scripts/setup.sh installs it), so no .svg drawings were written")
    evaluated = [name for name in wanted if name not in failed]
    eval_failure = evaluate(args, model_path, evaluated, root, drawings, (0 if data is None else len(data), eval_count),
                            None if args.ranges or args.calibration_data else data) if args.eval and evaluated else None
    problems = []
    if failed:
        problems.append("{} of {} failed: {}".format(len(failed), count_text(len(wanted), "method"), ", ".join(failed)))
    if eval_failure:
        problems.append(eval_failure)
    if problems:
        raise JobError("; ".join(problems))


def leave_made_folders(made_dirs):
    """Removes the folders the job made (innermost first) where no method's files were written."""
    if Written.methods:
        return
    for made in made_dirs:
        try:
            made.rmdir()
        except OSError:  # something else wrote there meanwhile: left as it is
            break


def save_calibration(model_bytes, method, data, path, model_path, generated, shapes_given):
    """Calibrates once for every method into a file beside `path`, which the methods load and which takes its name
    once they are done (a job that stops before leaves none); the file's name."""
    target = through_links(path)  # renamed onto the file a link leads to, beside which it is written
    fd, part = mkstemp_beside(target, ".calibrating")
    os.close(fd)
    atexit.register(lambda: os.path.exists(part) and os.unlink(part))
    try:
        calibrator = q.Calibrator(model_bytes, getattr(q.CalibrationMethod, method))
        if calibrator._groups_text():
            print(calibrator._groups_text())
        calibrator.keep_all_methods()
        calibrator.collect_data(data)
        calibrator.save_ranges(part, model_name=shown_name(model_path), generated=generated)
    except MemoryError as error:
        raise JobError(memory_text(error, "calibrating for every method"))
    except (RuntimeError, ValueError, NotImplementedError, OSError) as error:
        shapes = ": " + SHAPES_MAY_NOT_SUIT if shapes_given and isinstance(error, RuntimeError) else ""
        # As each method's calibration says it: generated integers may be what ONNX Runtime refuses.
        hint = q._generated_indices_text(model_bytes, "calibration", "--calibration-data") \
            if generated and isinstance(error, RuntimeError) else None
        raise JobError("calibrating for every method: {}{}{}".format(error_text(error), shapes,
                                                                      ": " + hint if hint else ""))
    return part


def rewritten_ranges(calibrator, path):
    """The calibration `calibrator` loaded from `path`, written to a temporary file under the digest of the model it
    calibrates (gone when the job ends); the file's name."""
    fd, part = tempfile.mkstemp(suffix=".ranges")
    os.close(fd)
    atexit.register(lambda: os.path.exists(part) and os.unlink(part))
    try:
        calibrator.save_ranges(part)
    except (OSError, ValueError) as error:
        raise JobError("writing the calibration of {} again for every method: {}".format(quoted(path), error))
    return part


def memory_text(error, step=""):
    """What a MemoryError says: the module's own memory text (a thread that could not start has its own), else the
    out-of-memory text; named by `step` when given."""
    own = str(error).replace("input_shapes", "--input-shape")  # the module words its advice for Python callers
    if own.startswith("out of memory: ") or ": out of memory: " in own:
        return "{}: {}".format(step, own) if step else own
    return q._out_of_memory_text(step)


def killed_text(number, model_path, wanted, counts):
    """What a signal that ended npu_eval says: the out-of-memory killer's SIGKILL most likely means memory."""
    try:
        name = signal.Signals(number).name
    except ValueError:
        name = "an unknown signal"
    doing = "evaluating {} on {} with {} calibration and {} evaluation samples".format(
        ", ".join(wanted), quoted(model_path), *counts)
    if number == signal.SIGKILL:
        fewer = "fewer samples (--samples, --eval-samples)"
        advice = "{}, one method at a time (--methods) or".format(fewer) if len(wanted) > 1 else fewer + " or"
        return ("npu_eval was killed by signal {} ({}), most likely for lack of memory: it was {}; give {} a smaller "
                "NPU_CALIBRATION_MEMORY".format(number, name, doing, advice))
    return "npu_eval was killed by signal {} ({}) while {}".format(number, name, doing)


def end_job(number, frame):
    """Ends the job for a signal that would end it, as a shell reports one: 128 + the signal's number."""
    raise SystemExit(128 + number)


def eval_program(args, root):
    """The npu_eval program --eval runs: --eval-program, else the one built beside the module or in build/."""
    program = pathlib.Path(args.eval_program) if args.eval_program else \
        pathlib.Path(q.__file__).resolve().parents[1] / "tools" / "npu_eval"
    if not program.exists() and not args.eval_program:  # a program named is run or refused, never replaced
        program = root / "build" / "tools" / "npu_eval"
    if not program.exists():
        raise UsageError("--eval needs the npu_eval program: build it (cmake --build build --target npu_eval) or name "
                       "it with --eval-program")
    return program


def evaluate(args, model_path, wanted, root, drawings, counts, generated=None):
    """Runs npu_eval over the methods (`counts`: its calibration and evaluation samples); its figures go to stdout.
    `generated`, the job's generated calibration samples, go to it as files: its own generator draws other values,
    whose ranges are not those of the graphs the job wrote. With --tensors the drawings are drawn again with each
    tensor's SQNR. None when it succeeds, else what the job says of it."""
    with tempfile.TemporaryDirectory() as scratch:
        command = [str(eval_program(args, root)), str(model_path), "--methods", ",".join(wanted)]
        if args.ranges or args.save_ranges:  # the job's calibration, not another
            command += ["--ranges", args.ranges or args.save_ranges]
        elif args.calibration_data:
            command += ["--calibration-data", args.calibration_data]
        elif generated and generated[0]:  # a model without inputs has nothing to draw
            files = [str(pathlib.Path(scratch) / "calibration_{}.npy".format(k)) for k in range(len(generated[0]))]
            try:
                for k, path in enumerate(files):
                    np.save(path, np.stack([sample[k] for sample in generated]))
            except OSError as error:  # a full disk, say
                raise JobError("cannot write the calibration samples for npu_eval into {}: {}: give TMPDIR a folder "
                               "with room for them".format(quoted(scratch), error.strerror or error))
            command += ["--calibration-data", q._list_option_text(files)]
        if (args.samples or not args.calibration_data) and not (args.ranges or args.save_ranges):
            command += ["--calibration", str(args.samples or GENERATED_SAMPLES)]
        if args.evaluation_data:
            command += ["--evaluation-data", args.evaluation_data]
        if args.eval_samples or not args.evaluation_data:
            command += ["--evaluation", str(args.eval_samples or GENERATED_EVAL_SAMPLES)]
        for name, dims in args.input_shape:
            command += ["--input-shape", "{}={}".format(name, "x".join(str(d) for d in dims))]
        for names in args.keep_float:
            command += ["--keep-float", q._list_option_text(names)]
        command += ["--no-fold"] if args.no_fold else []
        command += ["--no-placement"]  # printed above, once
        if args.search_keep_float is not None:
            command += ["--search-keep-float"] + ([] if args.search_keep_float is SEARCH_ANY else
                                                  [repr(args.search_keep_float)])
        if args.search_budget is not None:
            command += ["--search-budget", repr(args.search_budget)]
        if args.search_time is not None:
            command += ["--search-time", repr(args.search_time)]
        figures_path = pathlib.Path(scratch) / "tensor_figures.json"
        if args.tensors:
            command += ["--tensors", "--tensor-figures", str(figures_path)]
        sys.stdout.flush()
        # In a session of its own, so that Ctrl-C reaches the job alone, which ends it at once:
        # it writes nothing the job keeps, and its own line would come beside the job's.
        process = subprocess.Popen(command, start_new_session=True)
        # Out of the job's session, npu_eval would outlive a job ended by a hangup or SIGTERM: those
        # end the job here instead, through the exception that ends npu_eval too.
        ending = {number: signal.signal(number, end_job) for number in (signal.SIGHUP, signal.SIGTERM)}
        try:
            # Not Popen.wait: on Ctrl-C it waits a quarter of a second more for a child that got no signal.
            returncode = process.returncode = os.waitstatus_to_exitcode(os.waitpid(process.pid, 0)[1])
        except BaseException:
            process.kill()
            process.wait()
            raise
        finally:
            for number, handler in ending.items():
                signal.signal(number, handler)
        if args.tensors and figures_path.exists():
            figures = json.loads(figures_path.read_text())
            redrawn = []
            for name, (graph, svg_path, title) in drawings.items():
                if name in figures:
                    if write_drawing(graph, svg_path, title, {t: float(db) for t, db in figures[name].items()}):
                        redrawn.append(shown_path(svg_path))
            if redrawn:
                print("drawings with each tensor's SQNR: {}".format(", ".join(redrawn)))
    if returncode < 0:  # ended by a signal, with no report of its own
        return killed_text(-returncode, model_path, wanted, counts)
    if returncode == 0:
        return None
    return failed_evaluation_text(args, root, returncode)


def failed_evaluation_text(args, root, returncode):
    """What the job says of an evaluation that exited with `returncode`: npu_eval ends every failure with its report,
    but a program --eval-program names may be another, which wrote none."""
    program = eval_program(args, root)
    built = pathlib.Path(q.__file__).resolve().parents[1] / "tools" / "npu_eval", root / "build" / "tools" / "npu_eval"
    if not args.eval_program or any(p.exists() and os.path.samefile(program, p) for p in built):
        return "the evaluation failed (npu_eval's report is above)"
    return ("the evaluation failed: --eval-program {} exited with status {}; npu_eval ends a failure with a line of its "
            "own above, so without one, name the npu_eval program there (tools/npu_eval of the build) or leave the "
            "option out".format(quoted(program), returncode))


def run():
    """The job as scripts/main_job.py runs it: its outcome's lines, then the process ends with its exit code."""
    load_module()  # before any way out, with Ctrl-C noted
    # Each way out first sets Ending.deferred, in a statement Python does not interrupt (no call), so
    # that a Ctrl-C from there on is noted for end() rather than raised.
    try:
        Ending.deferred = False
        if Ending.interrupted:  # while the job's code and the module loaded
            raise KeyboardInterrupt
        main()
        Ending.deferred = True
        outcome = (0, None)
    except KeyboardInterrupt:
        Ending.deferred = True
        outcome = (130, "{}{}".format("\r\x1b[2K" if sys.stderr.isatty() else "", interrupted_text()))
    except JobError as error:
        Ending.deferred = True
        outcome = (2 if isinstance(error, UsageError) else 1, "error: {}".format(error))
    except MemoryError as error:  # an allocation no bound foresaw (the module's or numpy's)
        Ending.deferred = True
        outcome = (1, "error: {}".format(memory_text(error)))
    except BrokenPipeError:  # what reads its lines stopped reading (head, say): it ends as a pipe's writer does
        Ending.deferred = True
        outcome = (128 + signal.SIGPIPE, None)
    except SystemExit as exit:  # the options' refusals, a hangup or SIGTERM (end_job): as Python ends with one
        Ending.deferred = True
        if exit.code is None or isinstance(exit.code, int):
            outcome = (exit.code or 0, None)
        else:
            outcome = (1, str(exit.code))
    except BaseException:  # a fault of the job's own: its traceback, as Python prints it
        Ending.deferred = True
        import traceback
        traceback.print_exc()
        outcome = (1, None)
    end(*outcome)


if __name__ == "__main__":  # run itself, as scripts/main_job.py runs it
    run()
