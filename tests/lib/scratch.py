"""Scratch directories for the script tests.

Each directory is removed when the script ends, whether its checks passed,
failed or raised: the temporary directory is shared with every other run
on the machine. A directory a test left without write or search permission
is opened up first, so that its contents go too.
"""

import atexit
import os
import shutil
import tempfile

_made = []


def remove_tree(path):
    """Removes `path` and everything below it; missing is fine."""
    if not os.path.lexists(path):
        return
    if os.path.isdir(path) and not os.path.islink(path):
        try:
            os.chmod(path, 0o700)
        except OSError:
            pass
        for dirpath, dirnames, _ in os.walk(path):
            for n in dirnames:
                p = os.path.join(dirpath, n)
                if not os.path.islink(p):
                    try:
                        os.chmod(p, 0o700)
                    except OSError:
                        pass
    shutil.rmtree(path, ignore_errors=True)


def scratch_dir(prefix, parent=None):
    """A fresh directory in `parent` (by default the temporary directory),
    removed at exit."""
    d = tempfile.mkdtemp(prefix=prefix, dir=parent)
    _made.append(d)
    return d


@atexit.register
def _remove_all():
    # A test may still sit in one of them; leave it before removing.
    try:
        os.chdir(tempfile.gettempdir())
    except OSError:
        pass
    for d in _made:
        remove_tree(d)
