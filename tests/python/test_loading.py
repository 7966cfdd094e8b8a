"""Which file talvo.load() takes, and what it says when it finds none. Each case runs in a
fresh interpreter: a process loads the library once, and this one has loaded it already."""

import os
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

from conftest import ROOT

MULTIARCH = sysconfig.get_config_var("MULTIARCH") or getattr(sys.implementation, "_multiarch", "")


def run_python(code, tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("TALVO_LIBRARY", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(ROOT / "bindings" / "python")
    env["TALVO_EMULATED_MODULES"] = "C0FFEE"
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=60)


def loader_finds(name, tmp_path):
    # In a fresh process: this one has a library loaded that dlopen would match by its SONAME.
    return run_python(f"import ctypes; ctypes.CDLL({name!r})", tmp_path).returncode == 0


@pytest.mark.skipif(not MULTIARCH, reason="the interpreter names no multiarch triplet")
def test_emulated_is_found_in_the_package_directory(tmp_path):
    if loader_finds("libtalvo-emulated.so", tmp_path):
        pytest.skip("libtalvo-emulated.so is installed where the dynamic loader finds it")
    # The Debian package's layout, under tmp_path instead of /usr/lib.
    private = tmp_path / MULTIARCH / "talvo-emulated"
    private.mkdir(parents=True)
    (private / "libtalvo-emulated.so").symlink_to(os.environ["TALVO_EMULATED_LIBRARY"])
    result = run_python(f"""
        import talvo, talvo._library as L
        L.EMULATED_PACKAGE_PATH = {str(tmp_path)!r} + "/{{}}/talvo-emulated/libtalvo-emulated.so"
        talvo.load(emulated=True)
        print(talvo.loaded_path())
        talvo.load(emulated=True)   # asking again for the same is no change of library
        print([hex(d.serial) for d in talvo.scan()])
    """, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [str(private / "libtalvo-emulated.so"), "['0xc0ffee']"]


# What the message of a failed load must name, and advice it must not give (the call that
# just failed).
FAILURES = [
    pytest.param("talvo.load(emulated=True)", ["libtalvo-emulated.so", "apt install libtalvo-emulated",
                                                "TALVO_LIBRARY"],
                 ["emulated=True"], id="emulated"),
    pytest.param("talvo.scan()", ["libtalvo-missing.so.2", "libtalvo2", "TALVO_LIBRARY",
                                  "talvo.load(emulated=True)"], [], id="default"),
    pytest.param("talvo.load('/nonexistent/libtalvo.so.2')", ["/nonexistent/libtalvo.so.2"],
                 ["emulated=True"], id="path"),
]


@pytest.mark.parametrize("call, names, refrains", FAILURES)
def test_failed_load_says_what_to_do(tmp_path, call, names, refrains):
    result = run_python(f"""
        import talvo, talvo._library as L
        L.EMULATED_LIBRARY_NAME = "libtalvo-emulated-missing.so"
        L.EMULATED_PACKAGE_PATH = "/nonexistent/{{}}/libtalvo-emulated.so"
        L.LIBRARY_NAME = "libtalvo-missing.so.2"
        try:
            {call}
        except OSError as error:
            print(error)
        else:
            print("loaded")
    """, tmp_path)
    assert result.returncode == 0, result.stderr
    message = result.stdout.replace("libtalvo-emulated-missing.so", "libtalvo-emulated.so")
    for name in names:
        assert name in message, message
    for advice in refrains:
        assert advice not in message, message
    if call.startswith("talvo.load(emulated"):
        assert "/nonexistent/" + MULTIARCH in message, "the package directory was not tried"
