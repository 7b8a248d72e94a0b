import signal

import pytest

import korvex  # noqa: F401  (fail fast with a clear error when the module was not built)

# A suite started in the background of a shell without job control (`cmd &` in a script) starts
# with SIGINT ignored, and every process it spawns inherits that: Ctrl-C could then never reach
# the calls the interrupt tests check. A handled signal is reset to its default on exec, so
# handling it here gives the children Python's usual KeyboardInterrupt too.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def tmp_prefix(tmp_path):
    """A fileset prefix inside a fresh temporary folder."""
    return str(tmp_path / "data")
