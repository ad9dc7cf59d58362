#!/usr/bin/python3
"""README's snippets, run as written: every line of its `sh` blocks that can run inside a test,
its Python quick start, and its C quick start saved as app.c, built and run by the lines of its
section (each within C_LIMIT seconds, so that a hang fails), where it must print one line, then run
once more without a device library, where it must print the status's name and why.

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
import signal
import subprocess
import sys
import tempfile

# Lines that start like these are not run, and why.
NOT_RUN = {
    "bash scripts/test.sh": "the test command itself: running it from one of its tests would recurse",
}
# run.sh installs what is missing and configures and builds the tree, which inside a test of that
# build would build it again; its lines run the command run.sh ends with, the main job on the
# line's arguments as run.sh passes them (the first is the model, unless it is an option), writing into the scratch folder.
RUN_SH = "bash scripts/run.sh"
# Seconds a line of the C quick start may take: it runs a small program, and a hang must fail.
C_LIMIT = 60
DEMO_MODEL = ".deps/models/ocr_cls.onnx"
PRELOAD = os.environ.get("NPU_README_PRELOAD", "")


def preloaded(command):
    """The shell command with NPU_README_PRELOAD loaded first, when it starts the interpreter or the
    C quick start's program (both load instrumented code the sanitizer's runtime must precede)."""
    if not PRELOAD or ("/usr/bin/python3 " not in command and "./app " not in command):
        return command
    return f"LD_PRELOAD={shlex.quote(PRELOAD)} {command}"


def main_job_of(line):
    args = shlex.split(line)[2:]
    model, rest = (args[0], args[1:]) if args and not args[0].startswith("-") else (DEMO_MODEL, args)
    return " ".join(["PYTHONPATH=build/python /usr/bin/python3 scripts/main_job.py", shlex.quote(model),
                     "--out main_job"] + [shlex.quote(a) for a in rest])


def blocks(text, language):
    return re.findall(r"^```" + language + r"\n(.*?)^```$", text, flags=re.S | re.M)


def shell_lines(text):
    return [line.strip() for block in blocks(text, "sh") for line in block.splitlines()
            if line.strip() and not line.strip().startswith("#")]


def run(command, cwd, env, what, limit=600, status=0):
    """Runs `command`, which must exit with `status` within `limit` seconds; returns its output."""
    print("$ " + command, flush=True)
    # A session of its own, so that a command that hangs is ended with every process it started.
    process = subprocess.Popen(command, shell=True, cwd=cwd, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        output = process.communicate(timeout=limit)[0]
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output = process.communicate()[0]
        tail = "\n".join(output.splitlines()[-15:])
        sys.exit(f"README {what} did not finish within {limit} s (it hangs?):\n{tail}")
    tail = "\n".join(output.splitlines()[-15:])
    if process.returncode != status:
        sys.exit(f"README {what} exited with {process.returncode}, not {status}:\n{tail}")
    print(tail, flush=True)
    return output


def main():
    source, build = (os.path.abspath(p) for p in sys.argv[1:3])
    readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    shell = shell_lines(readme)
    # The C quick start's lines build and run a small program on the stand-in device: seconds.
    c_section = re.search(r"^## C quick start\n(.*?)(?=^## )", readme, flags=re.S | re.M)
    c_lines = set(shell_lines(c_section.group(1))) if c_section else set()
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
                # A build line may have real work to do when the check is run by hand.
                short = line in c_lines and not line.startswith("cmake ")
                run(preloaded(line), scratch, env, f"line `{line}`", limit=C_LIMIT if short else 600)
            ran += 1
        py_env = dict(env, PYTHONPATH=os.path.join(scratch, "build", "python"))
        run(preloaded("/usr/bin/python3 quick_start.py"), scratch, py_env, "Python quick start")
        if not os.access(os.path.join(scratch, "app"), os.X_OK):
            sys.exit("README's cc line did not leave the program `app`")
        if not any("./app program.enf" in line for line in c_lines):
            sys.exit("README's C quick start should run `./app program.enf`")
        # On success it says so in one line.
        app_line = next(line for line in c_lines if "./app program.enf" in line)
        output = run(preloaded(app_line), scratch, env, "C quick start", limit=C_LIMIT)
        if not re.fullmatch(r"app: ran program\.enf, output 0 starts with \S+\n", output):
            sys.exit(f"README's C quick start should print one line on success, not:\n{output}")
        # A failed call prints the status's name and why: here the device library is missing.
        app_env = dict(env, LD_LIBRARY_PATH=os.path.join(scratch, "build", "zul"),
                       ZUL_LIBNPU_PATH=os.path.join(scratch, "no-such-libnpu.so"))
        output = run(preloaded("./app program.enf"), scratch, app_env, "C quick start without a device library",
                     limit=C_LIMIT, status=1)
        if "npu_init_failed: fail to initialize npu" not in output or "no-such-libnpu.so" not in output:
            sys.exit(f"README's C quick start should print the status's name and why, not:\n{output}")
        print(f"README: {ran} shell lines, the Python quick start and the C quick start ran")


if __name__ == "__main__":
    main()
