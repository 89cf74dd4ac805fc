"""An isolated system for test benches: private IPC and mount namespaces.

The segment keys and the socket path of the system are fixed, so a test
that used them directly would work on the machine's live system and could
not run beside another test.  A :class:`System` is a private IPC namespace
(its own segment keys) and a private mount namespace with its own tmpfs on
``/var/tmp`` (its own socket files).  As root it is made with ``unshare``;
without root inside a user namespace, where the kernel allows that, which
maps this user to itself.  The namespaces are held by descriptors of this
process: every process the system runs joins them first (``setns``), and
they end with :meth:`System.close`.
"""
from __future__ import annotations

import ctypes
import errno
import os
import pickle
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import warnings
import weakref
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Pattern, Sequence, Union

from . import _lib, protocol
from ._lib import Error, fail
from .points import Points

CLONE_NEWNS = 0x00020000
CLONE_NEWIPC = 0x08000000
CLONE_NEWUSER = 0x10000000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
PR_SET_PDEATHSIG = 1
F_SETPIPE_SZ = 1031

_libc = ctypes.CDLL(None, use_errno=True)
_libc.unshare.argtypes = [ctypes.c_int]
_libc.setns.argtypes = [ctypes.c_int, ctypes.c_int]
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
_libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]


def _check(rc: int, what: str) -> None:
    if rc != 0:
        raise fail(ctypes.get_errno(), what)


def _write(path: str, text: str) -> None:
    with open(path, "w") as f:
        f.write(text)


def _enter_new_namespaces(user_namespace: Optional[bool]) -> str:
    """Called in a fresh child: makes its namespaces; returns how."""
    uid, gid = os.geteuid(), os.getegid()
    how = "root"
    if user_namespace is True or _libc.unshare(CLONE_NEWIPC | CLONE_NEWNS) != 0:
        first = ctypes.get_errno() if user_namespace is not True else 0
        if _libc.unshare(CLONE_NEWUSER | CLONE_NEWIPC | CLONE_NEWNS) != 0:
            err = ctypes.get_errno()
            plain = f"unshare(CLONE_NEWIPC | CLONE_NEWNS): {os.strerror(first)}, and " if first else ""
            raise fail(err, f"busxchg: cannot make an isolated system: {plain}"
                            f"unshare with a user namespace (CLONE_NEWUSER) failed, which the kernel may not "
                            f"allow to this user")
        # This user stays itself inside; the system's programs run with its
        # rights, root or not.
        _write("/proc/self/setgroups", "deny")
        _write("/proc/self/uid_map", f"{uid} {uid} 1")
        _write("/proc/self/gid_map", f"{gid} {gid} 1")
        how = "user namespace"
    _check(_libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None), "busxchg: making the mounts private")
    _check(_libc.mount(b"tmpfs", b"/var/tmp", b"tmpfs", 0, b"mode=1777"),
           "busxchg: mounting a private tmpfs on /var/tmp")
    return how


class LoadResult(NamedTuple):
    """What the loader did: its exit status and output."""

    returncode: int
    stdout: str
    stderr: str


class _RemoteTraceback(Exception):
    def __init__(self, text: str) -> None:
        super().__init__(text)
        self.text = text

    def __str__(self) -> str:
        return "\n" + self.text


class _Handle:
    """A process of a system whose standard output and error this process
    collects through a pipe."""

    def __init__(self, pid: int, out_fd: int, name: str) -> None:
        self.pid = pid
        self._name = name
        self._fd = out_fd
        os.set_blocking(out_fd, False)
        try:  # room for what it prints while nobody looks
            import fcntl
            fcntl.fcntl(out_fd, F_SETPIPE_SZ, 1 << 20)
        except OSError:
            pass
        self._pidfd = os.pidfd_open(pid)
        self._buf = bytearray()
        self._seen = 0
        self._eof = False
        self._status: Optional[int] = None

    def _drain(self) -> None:
        while not self._eof:
            try:
                chunk = os.read(self._fd, 65536)
            except BlockingIOError:
                return
            if not chunk:
                self._eof = True
                os.close(self._fd)
                return
            self._buf += chunk

    def _reap(self) -> Optional[int]:
        """The exit status once the process has ended (reaped here), else None."""
        raise NotImplementedError

    def _wait_any(self, timeout: Optional[float], extra: Sequence[int] = ()) -> None:
        """Waits until output comes, the process ends, or an extra descriptor
        is readable, at most ``timeout`` seconds; then takes the output."""
        fds = [*extra, *([] if self._eof else [self._fd]), *([] if self._status is not None else [self._pidfd])]
        if fds:
            select.select(fds, [], [], timeout)
        self._drain()

    @property
    def output(self) -> str:
        """Everything it printed so far, standard output and error."""
        self._drain()
        return self._buf.decode(errors="replace")

    @property
    def returncode(self) -> Optional[int]:
        """Its exit status once it has ended (minus the signal that ended it), else None."""
        return self._reap()

    def wait_for(self, pattern: Union[str, "Pattern[str]"], timeout: float = 10) -> "re.Match[str]":
        """Waits until its output after the previous match matches
        ``pattern`` (a regular expression) and returns the match.  Raises
        :class:`Error` (ETIMEDOUT) with the output when that does not come."""
        regex = re.compile(pattern) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + timeout
        self._drain()
        while True:
            text = self._buf.decode(errors="replace")
            m = regex.search(text, self._seen)
            if m is not None:
                self._seen = m.end()
                return m
            left = deadline - time.monotonic()
            if left <= 0 or (self._eof and self._reap() is not None):
                __tracebackhide__ = True  # pytest shows the message, not this function's source
                why = f"it ended with status {self._status}" if self._status is not None else f"within {timeout} s"
                raise Error(errno.ETIMEDOUT, f"busxchg: {self._name} printed no {regex.pattern!r} ({why}); "
                                             f"{_last_lines(text)}")
            self._wait_any(left)

    def wait(self, timeout: Optional[float] = 10) -> int:
        """Waits for it to end and returns its exit status (minus the signal
        that ended it).  Raises :class:`Error` (ETIMEDOUT) when it runs on
        after ``timeout`` seconds (None: wait for ever)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while self._reap() is None:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                raise Error(errno.ETIMEDOUT, f"busxchg: {self._name} (pid {self.pid}) still runs after {timeout} s")
            self._wait_any(left)
        self._drain()
        assert self._status is not None
        return self._status

    def signal(self, sig: int) -> None:
        """Sends ``sig`` to it and to what it started in its process group."""
        if self._reap() is None:
            try:
                os.killpg(self.pid, sig)
            except ProcessLookupError:
                pass

    def stop(self, timeout: float = 5) -> int:
        """Stops it: SIGTERM, then SIGKILL when it has not ended within
        ``timeout`` seconds.  Returns its exit status."""
        self.signal(signal.SIGTERM)
        try:
            return self.wait(timeout)
        except Error:
            self.signal(signal.SIGKILL)
            return self.wait(None)

    def _close(self) -> None:
        self._drain()
        if not self._eof:
            os.close(self._fd)
            self._eof = True
        os.close(self._pidfd)


class Process(_Handle):
    """A program started in a :class:`System` (see :meth:`System.start`)."""

    def __init__(self, popen: "subprocess.Popen[bytes]", argv: List[str], out_fd: int) -> None:
        self._popen = popen
        self.argv = argv
        super().__init__(popen.pid, out_fd, argv[0])

    def __repr__(self) -> str:
        return f"<busxchg.Process {self.pid} {self.argv!r}>"

    def _reap(self) -> Optional[int]:
        if self._status is None:
            self._status = self._popen.poll()
        return self._status


class Task(_Handle):
    """A Python callable running in a process of a :class:`System` (see
    :meth:`System.spawn`)."""

    def __init__(self, pid: int, out_fd: int, result_fd: int, name: str) -> None:
        super().__init__(pid, out_fd, name)
        self._result_fd = result_fd
        self._reply = bytearray()
        self._replied = False

    def __repr__(self) -> str:
        return f"<busxchg.Task {self.pid} {self._name}>"

    def _reap(self) -> Optional[int]:
        if self._status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid != 0:
                self._status = os.waitstatus_to_exitcode(status)
        return self._status

    def _take_reply(self) -> None:
        while not self._replied:
            try:
                chunk = os.read(self._result_fd, 65536)
            except BlockingIOError:
                return
            if not chunk:
                self._replied = True
                os.close(self._result_fd)
                return
            self._reply += chunk

    def result(self, timeout: Optional[float] = 10) -> Any:
        """Waits for the callable to return and returns its result, or raises
        its exception (the child's traceback as the cause).  Raises
        :class:`Error` when it does not return within ``timeout`` seconds
        (ETIMEDOUT; it is killed) or dies without a result (ECHILD)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            self._take_reply()
            if self._replied:
                break
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                self.signal(signal.SIGKILL)
                self.wait(None)
                __tracebackhide__ = True
                raise Error(errno.ETIMEDOUT, f"busxchg: {self._name} did not return within {timeout} s "
                                             f"(killed); a range event may spend the connection budget, "
                                             f"{_connect_budget_ms()} ms here, on a destination nobody serves; "
                                             f"{_last_lines(self.output)}")
            self._wait_any(left, [self._result_fd])
        status = self.wait(None)
        if not self._reply:
            how = (f"was killed by signal {-status} ({signal.Signals(-status).name})" if status < 0
                   else f"exited with status {status}")
            __tracebackhide__ = True
            raise Error(errno.ECHILD, f"busxchg: {self._name} {how} before it returned; {_last_lines(self.output)}")
        reply = pickle.loads(bytes(self._reply))
        if reply[0] == "ok":
            return reply[1]
        raise reply[1] from _RemoteTraceback(reply[2])

    def _close(self) -> None:
        super()._close()
        if not self._replied:
            os.close(self._result_fd)
            self._replied = True


class System:
    """An isolated system: own segment keys, own ``/var/tmp``.

    ``user_namespace``: None makes it with plain ``unshare`` where this
    process may (root), else in a user namespace; True always uses a user
    namespace.  Raises :class:`Error` saying why when neither works.
    """

    def __init__(self, user_namespace: Optional[bool] = None) -> None:
        self._ns: List[int] = []
        self._handles: List[_Handle] = []
        self._files: List[str] = []
        r, w = os.pipe()
        go_r, go_w = os.pipe()
        pid = _fork()
        if pid == 0:  # pragma: no cover - runs in the child
            os.close(r)
            os.close(go_w)
            try:
                how = _enter_new_namespaces(user_namespace)
                os.write(w, b"ok " + how.encode())
            except BaseException as e:
                os.write(w, b"error " + str(e).encode(errors="replace"))
            os.close(w)
            os.read(go_r, 1)  # until the parent holds the namespaces
            os._exit(0)
        os.close(w)
        os.close(go_r)
        try:
            reply = _read_all(r).decode(errors="replace")
            if not reply.startswith("ok "):
                raise Error(errno.EPERM, reply[len("error "):] or "busxchg: the namespace maker died")
            self.isolation = reply[3:]
            kinds = (["user"] if self.isolation == "user namespace" else []) + ["ipc", "mnt"]
            self._ns = [os.open(f"/proc/{pid}/ns/{k}", os.O_RDONLY | os.O_CLOEXEC) for k in kinds]
            _open_systems.add(self)
        finally:
            os.close(r)
            os.close(go_w)
            os.waitpid(pid, 0)

    def __repr__(self) -> str:
        return f"<busxchg.System ({self.isolation})>"

    # ---- joining -------------------------------------------------------------

    def _join(self) -> None:
        """In a fresh child: enters the system and dies with its parent."""
        cwd = os.getcwd()
        _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        for fd in self._ns:
            _check(_libc.setns(fd, 0), "busxchg: joining the system's namespaces")
        try:
            os.chdir(cwd)  # setns into a mount namespace moves to its root
        except OSError:
            pass
        # A fresh process: protocol state of the forking process is not ours.
        protocol._current = None
        protocol._server_open = False

    # ---- running things --------------------------------------------------------

    def spawn(self, fn: Callable[..., Any], *args: Any, **kwargs: Any) -> Task:
        """Starts ``fn(*args, **kwargs)`` in a process of its own inside the
        system and returns its handle at once: ``result(timeout)`` for what it
        returns, ``output`` and ``wait_for`` for what it prints, ``stop()``.
        It is stopped when the system closes."""
        self._check_open()
        out_r, out_w = os.pipe2(os.O_CLOEXEC)
        res_r, res_w = os.pipe2(os.O_CLOEXEC)
        name = getattr(fn, "__qualname__", repr(fn))
        pid = _fork()
        if pid == 0:  # pragma: no cover - runs in the child
            code = 0
            try:
                os.setpgid(0, 0)  # its own group, which close() stops whole
                os.dup2(out_w, 1)
                os.dup2(out_w, 2)
                sys.stdout = open(1, "w", buffering=1, closefd=False)
                sys.stderr = open(2, "w", buffering=1, closefd=False)
                self._join()
                reply: tuple = ("ok", fn(*args, **kwargs))
            except BaseException as e:
                reply = ("error", e, traceback.format_exc())
                code = 1
            try:
                data = pickle.dumps(reply)
            except Exception as e:
                data = pickle.dumps(("error", Error(errno.EPROTO, f"busxchg: what {name} "
                                    f"{'raised' if code else 'returned'} does not pickle: {e}"),
                                    reply[-1] if code else ""))
            try:
                sys.stdout.flush()
                sys.stderr.flush()
                _write_all(res_w, data)
            finally:
                os._exit(code)
        try:
            os.setpgid(pid, pid)  # also here, so that it holds before the child gets to it
        except OSError:
            pass
        os.close(out_w)
        os.close(res_w)
        os.set_blocking(res_r, False)
        task = Task(pid, out_r, res_r, name)
        self._handles.append(task)
        return task

    def run(self, fn: Callable[..., Any], *args: Any, timeout: Optional[float] = None, **kwargs: Any) -> Any:
        """Runs ``fn(*args, **kwargs)`` in a process of its own inside the
        system and returns its result (which must pickle), or raises its
        exception (with the child's traceback as the cause).  What it prints
        is printed here when it ends.  Raises :class:`Error` when it runs
        longer than ``timeout`` seconds (it is killed; by default the
        connection budget and 20 s more, so that a write to a destination
        nobody serves fails in the callable first) or dies without a
        result."""
        __tracebackhide__ = True
        if timeout is None:
            timeout = _connect_budget_ms() / 1000 + 20
        task = self.spawn(fn, *args, **kwargs)
        try:
            return task.result(timeout)
        finally:
            out = task.output
            if out:
                sys.stdout.write(out)
            self._handles.remove(task)
            task._close()

    def start(self, argv: Sequence[str], env: Optional[Dict[str, str]] = None,
              cwd: Optional[str] = None, *, line_buffered: bool = True) -> Process:
        """Starts a program inside the system (a C protocol process, or
        ``sys.executable`` with a script) and returns its handle; standard
        output and error are collected (``Process.output``).  ``env`` adds
        to this process's environment.  ``line_buffered``: its standard
        output is flushed at each line, as on a terminal (``stdbuf -oL``
        for C programs, PYTHONUNBUFFERED for Python), so that ``wait_for``
        sees a line when it is printed.  The program is stopped when the
        system closes, with everything it started."""
        self._check_open()
        argv = [os.fspath(a) for a in argv]
        full_env = dict(os.environ, **(env or {}))
        if line_buffered:
            full_env.setdefault("PYTHONUNBUFFERED", "1")
            stdbuf = shutil.which("stdbuf")
            if stdbuf is not None:
                argv = [stdbuf, "-oL", "-eL", *argv]
        workdir = os.path.abspath(cwd) if cwd else os.getcwd()

        def join() -> None:
            self._join()
            os.chdir(workdir)

        out_r, out_w = os.pipe2(os.O_CLOEXEC)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out_w, stderr=out_w, env=full_env,
                                         preexec_fn=join, start_new_session=True)
        except BaseException:
            os.close(out_r)
            raise
        finally:
            os.close(out_w)
        process = Process(popen, argv, out_r)
        self._handles.append(process)
        return process

    def load(self, table_text: str, fieldbus_num: int = 6, *, check: bool = True,
             args: Sequence[str] = (), timeout: float = 30) -> LoadResult:
        """Runs the loader (xchgload) inside the system on ``table_text``, as
        at system start, with ``fieldbus_num`` protocols (through the
        stand-in's SYSSVC_FIELDBUS_NUM).  Returns its exit status and
        output.  With ``check`` (the default) the text is first checked as
        ``xchgdump --check`` checks it, and :class:`Error` (EINVAL, its
        findings) raised for an error; and :class:`Error` is raised when
        the loader fails."""
        self._check_open()
        loader = _lib.xchgload()
        env = dict(os.environ, SYSSVC_FIELDBUS_NUM=str(fieldbus_num))
        argv = [loader, *args, "-c", "/dev/stdin"]
        if check:
            self._check_table(table_text, fieldbus_num)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            try:
                done = subprocess.run(argv, input=table_text.encode(), capture_output=True, env=env,
                                      preexec_fn=self._join, timeout=timeout)
            except subprocess.TimeoutExpired:
                raise Error(errno.ETIMEDOUT, f"busxchg: {loader} did not end within {timeout} s") from None
        result = LoadResult(done.returncode, done.stdout.decode(errors="replace"),
                            done.stderr.decode(errors="replace"))
        if check and result.returncode != 0:
            raise Error(errno.EIO, f"busxchg: {loader} exited with status {result.returncode}: "
                                   f"{result.stderr.strip() or result.stdout.strip()}")
        return result

    def _check_table(self, table_text: str, fieldbus_num: int) -> None:
        __tracebackhide__ = True
        dump = _lib.xchgdump()
        argv = [dump, "--check", "/dev/stdin", "--fieldbus-num", str(fieldbus_num)]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            done = subprocess.run(argv, input=table_text.encode(), capture_output=True, preexec_fn=self._join,
                                  timeout=30)
        said = (done.stdout + done.stderr).decode(errors="replace").strip()
        # A line that holds no entry is only a warning to the checker (the
        # loader skips it), but a bench's table is meant whole.
        if done.returncode != 0 or "warning: line skipped" in said:
            raise Error(errno.EINVAL, f"busxchg: the table does not pass xchgdump --check, or has lines it skips "
                                      f"(load(..., check=False) loads it anyway):\n{said}")

    def points(self, text: str) -> "Points":
        """A points file of ``text`` (busxchg-points(5)) beside the system,
        as :class:`busxchg.Points`; its ``path`` is a file that programs of
        the system read (``xchgsend --points``, ``xchgdump --points``)."""
        self._check_open()
        pts = Points(text)  # the errors of the text itself first
        fd, path = tempfile.mkstemp(prefix="busxchg-", suffix=".points")
        with os.fdopen(fd, "w") as f:
            f.write(text)
        self._files.append(path)
        pts.path = path
        return pts

    # ---- the end ---------------------------------------------------------------

    def _check_open(self) -> None:
        if not self._ns:
            raise fail(errno.EBADF, "busxchg: the system is closed")

    def processes(self) -> List[_Handle]:
        """The programs and callables started in the system and not yet
        closed, in start order."""
        return list(self._handles)

    def close(self, timeout: float = 5) -> None:
        """Stops every program still running (SIGTERM to its process group,
        SIGKILL after ``timeout`` seconds) and ends the namespaces."""
        running = [p for p in self._handles if p.returncode is None]
        for p in running:
            p.signal(signal.SIGTERM)
        deadline = time.monotonic() + timeout
        for p in running:
            try:
                p.wait(max(0.0, deadline - time.monotonic()))
            except Error:
                p.signal(signal.SIGKILL)
                p.wait(None)
        for p in self._handles:
            p._close()
        self._handles = []
        self._end_the_rest()
        for path in self._files:
            try:
                os.unlink(path)
            except OSError:
                pass
        self._files = []
        for fd in self._ns:
            os.close(fd)
        self._ns = []

    def _members(self) -> List[int]:
        """Every process of the system: those in its IPC namespace (each
        process it starts joins it, and so does all they start, also after
        setsid())."""
        ipc = next((fd for fd in self._ns if os.readlink(f"/proc/self/fd/{fd}").startswith("ipc:")), None)
        if ipc is None:
            return []
        ours = os.fstat(ipc).st_ino
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                if os.stat(f"/proc/{entry}/ns/ipc").st_ino == ours:
                    found.append(int(entry))
            except OSError:
                pass
        return found

    def _end_the_rest(self) -> None:
        """Kills what the stopped programs left running (a daemon that
        called setsid(), a child outside their process group)."""
        for _ in range(100):
            left = self._members()
            if not left:
                return
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.01)  # the kernel ends them; they are reaped by their parents

    def __enter__(self) -> "System":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def _last_lines(text: str, count: int = 20) -> str:
    lines = text.rstrip("\n").split("\n") if text.strip() else []
    if not lines:
        return "it printed nothing"
    if len(lines) <= count:
        return "its output:\n" + "\n".join(lines)
    return f"the last {count} of its {len(lines)} lines of output:\n" + "\n".join(lines[-count:])


def _connect_budget_ms() -> int:
    """The connection budget programs of a system start with."""
    try:
        ms = int(os.environ.get("BUSXCHG_CONNECT_BUDGET_MS", ""))
    except ValueError:
        return _lib.DEFAULT_CONNECT_BUDGET_MS
    return ms if 0 < ms <= _lib.CONNECT_BUDGET_MAX_MS else _lib.DEFAULT_CONNECT_BUDGET_MS


_open_systems: "weakref.WeakSet[System]" = weakref.WeakSet()


def close_all() -> None:
    """Closes every system of this process still open (the pytest plugin's
    SIGTERM handler)."""
    for s in list(_open_systems):
        try:
            s.close(timeout=1)
        except Exception:
            pass


def _fork() -> int:
    sys.stdout.flush()
    sys.stderr.flush()
    # The child starts with the default actions of the stop signals, not the
    # handlers of the test process; they are blocked across the fork so
    # that one sent at once is not lost in between.
    stops = {signal.SIGTERM, signal.SIGHUP}
    signal.pthread_sigmask(signal.SIG_BLOCK, stops)
    try:
        with warnings.catch_warnings():  # the child runs Python code only, or execs
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:
            for sig in stops:
                signal.signal(sig, signal.SIG_DFL)
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, stops)
    return pid


def _read_all(fd: int, timeout: Optional[float] = None) -> bytes:
    deadline = None if timeout is None else time.monotonic() + timeout
    chunks = []
    while True:
        left = None if deadline is None else deadline - time.monotonic()
        if left is not None and left <= 0:
            raise fail(errno.ETIMEDOUT, "busxchg: no reply")
        r, _, _ = select.select([fd], [], [], left)
        if not r:
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
