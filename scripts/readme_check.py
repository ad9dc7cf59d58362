#!/usr/bin/python3
"""README's snippets, run as written: every line of its `sh` blocks that can run inside a test,
its Python quick start, and its C quick start saved as app.c and compiled by README's own `cc`
line against the built libzul.

  readme_check.py SOURCE_DIR BUILD_DIR

The snippets run in a scratch folder laid out like a checkout (`zul`, `scripts`, `examples`,
`.deps` link to the source tree, `build` to the build folder under test), so that `build/...`
names the build being tested and nothing is written into the tree. A shell line that cannot run
inside a test is listed in NOT_RUN with the reason; every other line runs and must succeed, so a
new README command is run unless it is given a reason here.
NPU_README_PRELOAD, when set, is the LD_PRELOAD of every run of the interpreter and of the C quick
start (a sanitizer's runtime, which must come before the instrumented module or libzul).
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile

# Lines that start like these are not run, and why.
NOT_RUN = {
    "bash scripts/test.sh": "the test command itself: running it from one of its tests would recurse",
}
# run.sh installs what is missing and configures and builds the tree, which inside a test of that
# build would build it again; its lines run the command run.sh ends with, the main job on the
# line's arguments as run.sh passes them (the first is the model), writing into the scratch folder.
RUN_SH = "bash scripts/run.sh"
DEMO_MODEL = ".deps/models/ocr_cls.onnx"
PRELOAD = os.environ.get("NPU_README_PRELOAD", "")


def preloaded(command):
    """The shell command with NPU_README_PRELOAD loaded first, when the command starts the interpreter."""
    if not PRELOAD or "/usr/bin/python3 " not in command:
        return command
    return f"LD_PRELOAD={shlex.quote(PRELOAD)} {command}"


def main_job_of(line):
    args = shlex.split(line)[2:]
    model, rest = (args[0], args[1:]) if args else (DEMO_MODEL, [])
    return " ".join(["PYTHONPATH=build/python /usr/bin/python3 scripts/main_job.py", shlex.quote(model),
                     "--out main_job"] + [shlex.quote(a) for a in rest])


def blocks(text, language):
    return re.findall(r"^```" + language + r"\n(.*?)^```$", text, flags=re.S | re.M)


def run(command, cwd, env, what):
    print("$ " + command, flush=True)
    result = subprocess.run(command, shell=True, cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=600)
    tail = "\n".join(result.stdout.splitlines()[-15:])
    if result.returncode != 0:
        sys.exit(f"README {what} failed (exit {result.returncode}):\n{tail}")
    print(tail, flush=True)


def main():
    source, build = (os.path.abspath(p) for p in sys.argv[1:3])
    readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    shell = [line.strip() for block in blocks(readme, "sh") for line in block.splitlines()]
    shell = [line for line in shell if line and not line.startswith("#")]
    python = blocks(readme, "python")
    c = blocks(readme, "c")
    if len(python) != 1 or len(c) != 1:
        sys.exit(f"README should hold one Python and one C quick start, not {len(python)} and {len(c)}")
    cc = [line for line in shell if line.startswith("cc ")]
    if len(cc) != 1 or " app.c " not in cc[0]:
        sys.exit("README should hold one `cc ... app.c ...` line that builds the C quick start")

    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    with tempfile.TemporaryDirectory() as scratch:
        for name in ("zul", "scripts", "examples", ".deps"):
            os.symlink(os.path.join(source, name), os.path.join(scratch, name))
        os.symlink(build, os.path.join(scratch, "build"))
        with open(os.path.join(scratch, "app.c"), "w", encoding="utf-8") as f:
            f.write(c[0])
        with open(os.path.join(scratch, "quick_start.py"), "w", encoding="utf-8") as f:
            f.write(python[0])
        ran = 0
        for line in shell:
            reason = next((r for prefix, r in NOT_RUN.items() if line.startswith(prefix)), None)
            if reason:
                print(f"not run: {line} ({reason})")
                continue
            if line == RUN_SH or line.startswith(RUN_SH + " "):
                print(f"{line}: without its set-up and build steps")
                run(preloaded(main_job_of(line)), scratch, env, f"line `{line}`")
            else:
                run(preloaded(line), scratch, env, f"line `{line}`")
            ran += 1
        py_env = dict(env, PYTHONPATH=os.path.join(scratch, "build", "python"))
        run(preloaded("/usr/bin/python3 quick_start.py"), scratch, py_env, "Python quick start")
        if not os.access(os.path.join(scratch, "app"), os.X_OK):
            sys.exit("README's cc line did not leave the program `app`")
        # The built quick start also runs, on the stand-in device with the runtime tests' program.
        app_env = dict(env, LD_LIBRARY_PATH=os.path.join(scratch, "build", "zul"),
                       ZUL_LIBNPU_PATH=os.path.join(scratch, "build", "libnpu", "libnpu.so"),
                       NPU_STANDIN_SCRIPT="script.txt")
        if PRELOAD:
            app_env["LD_PRELOAD"] = PRELOAD
        run("build/examples/write_example_program program.enf script.txt && ./app program.enf", scratch, app_env,
            "C quick start on the stand-in device")
        print(f"README: {ran} shell lines, the Python quick start and the C quick start ran")


if __name__ == "__main__":
    main()
