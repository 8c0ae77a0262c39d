"""A small progress bar written to standard error."""

import sys


class Progress(object):
    """Shows `label [#####.....]  42%` on one line of standard error.

    Disabled bars cost one comparison per update. The line is redrawn only
    when the shown percentage changes, so frequent updates stay cheap.
    """

    WIDTH = 30

    def __init__(self, total, label, enabled, stream=None):
        self.total = max(int(total), 0)
        self.label = label
        self.enabled = bool(enabled) and self.total > 0
        self.stream = stream if stream is not None else sys.stderr
        self.done = 0
        self._shown = -1

    def update(self, amount):
        if not self.enabled:
            return
        self.done += amount
        percent = min(100, self.done * 100 // self.total)
        if percent != self._shown:
            self._shown = percent
            filled = self.WIDTH * percent // 100
            self.stream.write(
                "\r%s [%s%s] %3d%%"
                % (self.label, "#" * filled, "." * (self.WIDTH - filled), percent)
            )
            self.stream.flush()

    def close(self):
        if self.enabled and self._shown >= 0:
            self.stream.write("\n")
            self.stream.flush()
        self.enabled = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def default_enabled():
    """Bars are drawn only when standard error is a terminal."""
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False
