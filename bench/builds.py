"""Which build's programs the test helpers start: benches that run the build before beside ours."""
import contextlib
from pathlib import Path


@contextlib.contextmanager
def programs(bin_dir):
    """Daemons started (or restarted) inside run `bin_dir`'s programs; None keeps the current ones.
    The test helpers read conftest.BIN_DIR whenever they start one."""
    import conftest
    saved = conftest.BIN_DIR
    if bin_dir:
        conftest.BIN_DIR = Path(bin_dir).resolve()
    try:
        yield
    finally:
        conftest.BIN_DIR = saved
