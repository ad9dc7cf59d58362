#!/usr/bin/python3
"""What the test command reads from a build's output.

  build_log.py warnings LOG           prints every warning in LOG (the compiler's, the linker's)
                                      with the lines under it, and exits 1 when there is one: a
                                      clean build prints none
  build_log.py progress LOG [PREFIX]  copies standard input to LOG and prints a line for each
                                      target linked and each test ctest finished (after PREFIX),
                                      so that a step whose output goes to a log shows it moves
"""
import re
import sys

# A warning line; ninja's own ("ninja: warning: ...") are about the build files, not the code.
WARNING = re.compile(r"warning:")
TARGET = re.compile(r"^\[(\d+)/(\d+)\] Linking \S+ (?:static library|shared library|shared module|executable) (\S+)")
STEP = re.compile(r"^\[\d+/\d+\] ")
TEST = re.compile(r"^\s*\d+/\d+ Test +#\d+: ")


def warnings(log_path):
    lines = open(log_path, encoding="utf-8", errors="replace").read().splitlines()
    found = [i for i, line in enumerate(lines) if WARNING.search(line) and not line.startswith("ninja: ")]
    shown = -1
    for i in found:
        # The warning and up to four lines under it (the source line and the caret, notes), up to
        # ninja's next step.
        for j in range(max(i, shown + 1), min(i + 5, len(lines))):
            if j > i and STEP.match(lines[j]):
                break
            print(lines[j])
            shown = j
    return 1 if found else 0


def progress(log_path, prefix):
    with open(log_path, "w", encoding="utf-8", errors="replace") as log:
        for raw in iter(sys.stdin.buffer.readline, b""):
            line = raw.decode("utf-8", errors="replace")
            log.write(line)
            log.flush()
            target = TARGET.match(line)
            if target:
                print(f"{prefix}built {target.group(3)} ({target.group(1)}/{target.group(2)})", flush=True)
            elif TEST.match(line):
                print(prefix + " ".join(line.split()), flush=True)
    return 0


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "warnings":
        return warnings(sys.argv[2])
    if len(sys.argv) in (3, 4) and sys.argv[1] == "progress":
        return progress(sys.argv[2], sys.argv[3] if len(sys.argv) == 4 else "")
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
