"""Isolated systems: separation, run, spawn, start, stopping, the loader,
finding the library, the user-namespace path and the install."""
import errno
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

import busxchg
from busxchg import _location

SOURCE = Path(__file__).resolve().parents[2]
HEADER = SOURCE / "lib" / "busxchg.h"


def serve_and_list(tag):
    """In a system: a table, protocol 1 serving, what /var/tmp and the table hold."""
    p = busxchg.Protocol(1)
    p.serve()
    Path("/var/tmp/mark").write_text(tag)
    return busxchg.table()[0].tag, sorted(os.listdir("/var/tmp")), Path("/var/tmp/mark").read_text()


def test_two_systems_at_once_have_their_own_keys_and_var_tmp():
    with busxchg.System() as a, busxchg.System() as b:
        a.load("0xa 0 0 1 0 1\n", fieldbus_num=2)
        b.load("0xb 0 0 1 0 1\n", fieldbus_num=2)
        assert a.run(serve_and_list, "a") == (0xA, ["ipc_socket.1", "mark"], "a")
        assert b.run(serve_and_list, "b") == (0xB, ["ipc_socket.1", "mark"], "b")
        assert a.run(lambda: Path("/var/tmp/mark").read_text()) == "a"
    assert not os.path.exists("/var/tmp/mark") or Path("/var/tmp/mark").read_text() not in ("a", "b")


def test_the_test_process_never_attaches(busxchg_system):
    busxchg_system.load("0x1 0 0 1 0 1\n")
    for attach in (lambda: busxchg.Protocol(0), lambda: busxchg.Protocol.attach(0), busxchg.table):
        with pytest.raises(busxchg.Error) as e:
            attach()
        assert e.value.errno == errno.EPERM and "busxchg_system.run" in str(e.value)


class Boom(Exception):
    pass


def raises():
    raise Boom("inside")


@pytest.mark.parametrize("fn, args, expect", [
    (pow, (2, 10), 1024),
    (raises, (), Boom),
    (lambda: os.kill(os.getpid(), signal.SIGKILL), (), (errno.ECHILD, "killed by signal 9")),
    (lambda: os._exit(3), (), (errno.ECHILD, "exited with status 3")),
    (lambda: threading_lock(), (), (errno.EPROTO, "does not pickle")),
])
def test_run_returns_raises_or_says_how_it_died(busxchg_system, fn, args, expect):
    if expect is Boom:
        with pytest.raises(Boom) as e:
            busxchg_system.run(fn, *args)
        assert "raise Boom" in str(e.value.__cause__)  # the child's traceback
    elif isinstance(expect, tuple):
        with pytest.raises(busxchg.Error) as e:
            busxchg_system.run(fn, *args)
        assert e.value.errno == expect[0] and expect[1] in str(e.value)
    else:
        assert busxchg_system.run(fn, *args) == expect


def threading_lock():
    import threading
    return threading.Lock()


def test_run_kills_what_runs_too_long(busxchg_system):
    def hang():
        print("hanging", flush=True)
        signal.pause()

    with pytest.raises(busxchg.Error) as e:
        busxchg_system.run(hang, timeout=0.3)
    assert e.value.errno == errno.ETIMEDOUT and "hanging" in str(e.value)
    assert busxchg_system.processes() == []


def test_start_collects_output_and_status(busxchg_system):
    p = busxchg_system.start([sys.executable, "-c", textwrap.dedent("""\
        import os, sys
        print("out", flush=True)
        print("err", file=sys.stderr, flush=True)
        print("var/tmp:", os.listdir("/var/tmp"), flush=True)
        sys.exit(int(sys.stdin.read() or 4))
        """)])
    assert p.wait_for(r"var/tmp: \[\]")  # a fresh /var/tmp
    assert p.wait(10) == 4
    assert "out\n" in p.output and "err\n" in p.output


def test_stop_ends_a_program_that_ignores_sigterm(busxchg_system):
    p = busxchg_system.start(["sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"])
    p.wait_for("ready")
    assert p.stop(timeout=0.2) == -signal.SIGKILL


def test_close_stops_every_process_and_what_it_started():
    system = busxchg.System()
    prog = system.start(["sh", "-c", "sleep 100 & echo child $!; wait"])
    grandchild = os.pidfd_open(int(prog.wait_for(r"child (\d+)").group(1)))
    task = system.spawn(signal.pause)
    system.close()
    assert prog.returncode == -signal.SIGTERM and task.returncode == -signal.SIGTERM
    # readable once it has ended (another process reaps it)
    assert select.select([grandchild], [], [], 10)[0] == [grandchild]
    os.close(grandchild)
    with pytest.raises(busxchg.Error) as e:
        system.run(pow, 1, 1)
    assert e.value.errno == errno.EBADF


def test_load_reports_the_loaders_status_and_output(busxchg_system):
    bad = busxchg_system.load("", args=["--no-such-option"], check=False)
    assert bad.returncode == 1 and "Usage" in bad.stderr
    with pytest.raises(busxchg.Error) as e:
        busxchg_system.load("", args=["--no-such-option"])
    assert "exited with status 1" in str(e.value)
    ok = busxchg_system.load("0x5 0 0 3 0 1\n", fieldbus_num=4, args=["-v"])
    assert ok.returncode == 0
    assert busxchg_system.run(busxchg.protocol_count) == 4


def test_user_namespace_system_works_also_for_root():
    with busxchg.System(user_namespace=True) as system:
        assert system.isolation == "user namespace"
        system.load("0x7 0 0 1 0 2\n", fieldbus_num=2)
        assert system.run(busxchg.table) == [busxchg.TableEntry(7, 0, 0, 1, 0, 2)]
        assert system.run(os.geteuid) == os.geteuid()  # the same user inside


def test_constants_match_the_header():
    if not HEADER.exists():
        pytest.skip(f"no header at {HEADER}")
    defines = dict(re.findall(r"#define BUSXCHG_(\w+)\s+(0x[0-9a-fA-F]+|\d+)", HEADER.read_text()))
    names = [n for n in busxchg.__all__ if n.isupper()]
    assert names
    for name in names:
        assert int(defines[name], 0) == getattr(busxchg, name), name


@pytest.mark.parametrize("env, missing", [
    ({"BUSXCHG_LIBRARY": "/nonexistent/libbusxchg.so.1"}, "the library libbusxchg.so.1"),
    ({"BUSXCHG_SYSSVC_LIBRARY": "/nonexistent/libsyssvc.so.1"}, "the system-services library"),
])
def test_a_missing_library_is_named(env, missing):
    done = subprocess.run([sys.executable, "-c", "import busxchg; busxchg.library()"],
                          env=dict(os.environ, **env), capture_output=True, text=True)
    assert done.returncode != 0
    assert f"cannot find {missing}" in done.stderr and "/nonexistent/" in done.stderr


def copy_for_nobody(tmp):
    """The package, libraries and loader in a directory any user may read."""
    lib = busxchg.library()
    shutil.copytree(Path(busxchg.__file__).parent, tmp / "py" / "busxchg",
                    ignore=shutil.ignore_patterns("__pycache__"))
    for info in Path(busxchg.__file__).parent.parent.glob("busxchg-*.dist-info"):
        shutil.copytree(info, tmp / "py" / info.name)
    (tmp / "lib").mkdir()
    shutil.copy(lib.busxchg_path, tmp / "lib" / "libbusxchg.so.1")
    shutil.copy(lib.syssvc_path, tmp / "lib" / "libsyssvc.so.1")
    shutil.copy(busxchg.xchgload(), tmp / "xchgload")
    (tmp / "test_as_nobody.py").write_text(textwrap.dedent("""\
        import os
        import busxchg

        def test_fixture_without_root(busxchg_system):
            assert os.geteuid() != 0
            assert busxchg_system.isolation == "user namespace"
            busxchg_system.load("0x1 0 0 1 0 2\\n", fieldbus_num=2)
            def round_trip():
                p = busxchg.Protocol(1)
                p.serve()
                p.register_out(1, 0, 2)
                return busxchg.table()[0].tag, sorted(os.listdir("/var/tmp"))
            assert busxchg_system.run(round_trip) == (1, ["ipc_socket.1"])
            p = busxchg_system.start(["sh", "-c", "ls /var/tmp; id -u"])
            assert p.wait() == 0 and p.output.split() == ["ipc_socket.1", str(os.geteuid())]
        """))
    for path in [tmp, *tmp.rglob("*")]:
        path.chmod(0o755)


def test_the_fixture_without_root_in_a_user_namespace():
    if os.geteuid() != 0:
        pytest.skip("not root: this whole run takes the user-namespace path")
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv (util-linux) is not installed")
    probe = subprocess.run(nobody + [sys.executable, "-c", "import pytest, ctypes, os; "
                                     "libc = ctypes.CDLL(None, use_errno=True); "
                                     "rc = libc.unshare(0x10000000); "
                                     "print(os.strerror(ctypes.get_errno()) if rc else 'ok')"],
                           capture_output=True, text=True, cwd="/")
    if probe.returncode != 0:
        pytest.skip(f"{sys.executable} with pytest cannot run as nobody: {probe.stderr.strip()[-200:]}")
    if probe.stdout.strip() != "ok":
        pytest.skip(f"the kernel does not allow user namespaces to an unprivileged user: {probe.stdout.strip()}")
    tmp = Path(tempfile.mkdtemp(prefix="busxchg-nobody-"))
    try:
        copy_for_nobody(tmp)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONPATH": str(tmp / "py"),
               "PYTHONDONTWRITEBYTECODE": "1", "LD_LIBRARY_PATH": str(tmp / "lib"),
               "BUSXCHG_LIBRARY": str(tmp / "lib" / "libbusxchg.so.1"), "BUSXCHG_XCHGLOAD": str(tmp / "xchgload")}
        done = subprocess.run(nobody + [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q",
                                        str(tmp / "test_as_nobody.py")],
                              env=env, capture_output=True, text=True, cwd=str(tmp), timeout=120)
        assert done.returncode == 0, done.stdout + done.stderr
        assert "1 passed" in done.stdout
    finally:
        shutil.rmtree(tmp)


def test_an_install_finds_its_own_library_and_registers_the_plugin(tmp_path):
    build = getattr(_location, "BUILD_DIR", None)
    if build is None or shutil.which("cmake") is None:
        pytest.skip("not the build tree's copy of the package, or no cmake")
    prefix = tmp_path / "prefix"
    for component in ("python", "runtime", "syssvc", "tools"):
        subprocess.run(["cmake", "--install", build, "--prefix", str(prefix), "--component", component],
                       check=True, capture_output=True)
    site = prefix / "lib" / "python3" / "dist-packages"
    env = {k: v for k, v in os.environ.items() if not k.startswith("BUSXCHG_")}
    env.update(PYTHONPATH=str(site), PYTHONDONTWRITEBYTECODE="1")
    check = textwrap.dedent("""\
        import busxchg, importlib.metadata as md
        print(busxchg.library().busxchg_path)
        print(busxchg.library().syssvc_path)
        print(busxchg.xchgload())
        print(busxchg.__file__)
        print([e.value for e in md.distribution("busxchg").entry_points if e.group == "pytest11"])
        """)
    done = subprocess.run([sys.executable, "-c", check], env=env, capture_output=True, text=True, cwd="/")
    assert done.returncode == 0, done.stderr
    lib, syssvc, loader, package, plugins = done.stdout.splitlines()
    for path in (lib, syssvc, loader, package):
        assert Path(path).resolve().is_relative_to(prefix.resolve()), path
    assert plugins == "['busxchg.pytest_plugin']"
    fixtures = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--fixtures", str(tmp_path)],
                              env=env, capture_output=True, text=True, cwd=str(tmp_path))
    assert "busxchg_system" in fixtures.stdout, fixtures.stdout + fixtures.stderr
