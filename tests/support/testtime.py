"""Bounds of the python tests, stretched by ORVO_TEST_TIME_SCALE (a whole number, default 1;
cmake/Testing.cmake checks it and passes it to every test). Bounds catch hangs, not slowness."""

import os
import time


def _scale():
    text = os.environ.get("ORVO_TEST_TIME_SCALE", "")
    return int(text) if text.isdigit() and not text.startswith("0") else 1


SCALE = _scale()


def scaled(seconds):
    """seconds times the scale."""
    return seconds * SCALE


def wait_for(predicate, seconds, interval=0.05):
    """Polls predicate until it is true or the scaled bound has passed; its last answer."""
    deadline = time.monotonic() + scaled(seconds)
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value if value else predicate()
        time.sleep(interval)
