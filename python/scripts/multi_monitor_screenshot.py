#!/usr/bin/python3
"""Vexamora's capture script for the whole desktop.

    multi_monitor_screenshot.py list      answers how many monitors there are
    multi_monitor_screenshot.py <mode>    ("overlay") writes a PNG of the rectangle holding every
                                          monitor to a new private temporary file

Same monitors and answers as screenshot.py, which lies beside it.
"""
import sys

# The scripts may sit in a folder the user cannot write, or in a source tree: no bytecode files.
sys.dont_write_bytecode = True

from screenshot import answer, bounds, run  # noqa: E402


def main(argv) -> int:
    if len(argv) != 2:
        return answer({"success": False, "error": "usage: multi_monitor_screenshot.py list|<mode>"})
    return run(argv[1], bounds)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
