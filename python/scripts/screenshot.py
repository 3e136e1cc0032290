#!/usr/bin/python3
"""Vexamora's capture script.

    screenshot.py list     answers how many monitors there are
    screenshot.py <mode>   writes a PNG of the primary monitor to a new private temporary file

It answers one JSON object on standard output: {"success": true, "count": N} or
{"success": true, "path": "..."}, or {"success": false, "error": "..."}.

The monitors are the ones the program itself sees, found the same way and in the same order:
the test layout in VEXAMORA_TEST_MONITORS when the program passes it on, else RandR 1.5
monitors, else active Xinerama heads, else the root window.
"""
import json
import os
import re
import sys
import tempfile
from typing import List, NamedTuple

LAYOUT_VARIABLE = "VEXAMORA_TEST_MONITORS"
_SIGNED = re.compile(r"-?[0-9]+")
_UNSIGNED = re.compile(r"[0-9]+")


class Monitor(NamedTuple):
    x: int
    y: int
    width: int
    height: int
    primary: bool


class CaptureError(Exception):
    pass


def parse_layout(text: str) -> List[Monitor]:
    """"x,y,width,height" rectangles separated by ";", the first primary; blanks around numbers allowed."""
    monitors = []
    for item in text.split(";"):
        fields = [field.strip(" ") for field in item.split(",")]
        ok = (
            len(fields) == 4
            and all(_SIGNED.fullmatch(f) for f in fields[:2])
            and all(_UNSIGNED.fullmatch(f) for f in fields[2:])
        )
        if ok:
            x, y, width, height = (int(f) for f in fields)
            ok = -(2**31) <= x < 2**31 and -(2**31) <= y < 2**31 and 0 < width < 2**32 and 0 < height < 2**32
        if not ok:
            raise CaptureError(f'Invalid monitor layout "{text}": expected x,y,width,height at "{item}"')
        monitors.append(Monitor(x, y, width, height, not monitors))
    return monitors


def _randr_monitors(display) -> List[Monitor]:
    if not display.has_extension("RANDR"):
        return []
    version = display.xrandr_query_version()
    if (version.major_version, version.minor_version) < (1, 5):
        return []
    reply = display.screen().root.xrandr_get_monitors(is_active=True)
    return [Monitor(m.x, m.y, m.width_in_pixels, m.height_in_pixels, bool(m.primary)) for m in reply.monitors]


def _xinerama_monitors(display) -> List[Monitor]:
    if not display.has_extension("XINERAMA") or not display.xinerama_is_active():
        return []
    screens = display.xinerama_query_screens().screens
    return [Monitor(s.x, s.y, s.width, s.height, i == 0) for i, s in enumerate(screens)]


def _root_monitor(display) -> Monitor:
    geometry = display.screen().root.get_geometry()
    return Monitor(0, 0, geometry.width, geometry.height, True)


def monitors() -> List[Monitor]:
    layout = os.environ.get(LAYOUT_VARIABLE, "")
    if layout:
        return parse_layout(layout)
    from Xlib import display as xdisplay

    display = xdisplay.Display()
    try:
        return _randr_monitors(display) or _xinerama_monitors(display) or [_root_monitor(display)]
    finally:
        display.close()


def primary(found: List[Monitor]) -> Monitor:
    return next((m for m in found if m.primary), found[0])


def bounds(found: List[Monitor]) -> Monitor:
    """The rectangle holding every monitor."""
    left = min(m.x for m in found)
    top = min(m.y for m in found)
    right = max(m.x + m.width for m in found)
    bottom = max(m.y + m.height for m in found)
    return Monitor(left, top, right - left, bottom - top, True)


def capture_to_temp_file(area: Monitor) -> str:
    """The area's pixels as a PNG in a new file only this user can read."""
    from PIL import ImageGrab

    screen = os.environ.get("DISPLAY")
    if not screen:
        raise CaptureError("DISPLAY is not set")
    # Naming the display keeps Pillow on its own X connection instead of a desktop tool.
    image = ImageGrab.grab(bbox=(area.x, area.y, area.x + area.width, area.y + area.height), xdisplay=screen)
    fd, path = tempfile.mkstemp(prefix="vexamora-screenshot-", suffix=".png")
    try:
        with os.fdopen(fd, "wb") as out:
            image.save(out, format="PNG")
    except BaseException:
        os.unlink(path)
        raise
    return path


def answer(result: dict) -> int:
    sys.stdout.write(json.dumps(result))
    sys.stdout.flush()
    return 0 if result.get("success") is True else 1


def run(mode: str, choose_area) -> int:
    try:
        found = monitors()
        if mode == "list":
            return answer({"success": True, "count": len(found)})
        return answer({"success": True, "path": capture_to_temp_file(choose_area(found))})
    except Exception as error:  # every failure is an answer, never a traceback
        return answer({"success": False, "error": str(error) or type(error).__name__})


def main(argv: List[str]) -> int:
    if len(argv) != 2:
        return answer({"success": False, "error": "usage: screenshot.py list|<mode>"})
    return run(argv[1], primary)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
