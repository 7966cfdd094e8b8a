"""Runs the Python tests for CTest: exit code 77 (skipped) when python-can or pytest is not
installed for this interpreter, and a failure when no test is collected."""

import importlib.util
import os
import sys
from pathlib import Path

# No bytecode caches in the source tree, from this process or the ones the tests start.
sys.dont_write_bytecode = True
os.environ["PYTHONDONTWRITEBYTECODE"] = "1"

SKIPPED = 77

missing = [name for name in ("can", "pytest") if importlib.util.find_spec(name) is None]
if missing:
    print(f"skipped: {sys.executable} has no {' or '.join(missing)} (python3-can, python3-pytest)")
    sys.exit(SKIPPED)

import pytest  # noqa: E402

# python-can 4.1 looks its interfaces up through an interface Python 3.11 deprecates.
QUIET = "ignore:SelectableGroups dict interface is deprecated:DeprecationWarning"
here = str(Path(__file__).parent)
status = pytest.main(["-q", "-p", "no:cacheprovider", "-W", QUIET, here, *sys.argv[1:]])
if status == pytest.ExitCode.NO_TESTS_COLLECTED:
    print("no tests were collected")
    sys.exit(1)
sys.exit(int(status))
