"""The web view's browser tests run in private IPC, mount and network
namespaces: their own segment keys, their own /var/tmp for the socket
files, and a network of their own with only loopback.  The pytest process
enters them before any test runs (and before it starts a thread), so that
xchgweb, the browser and its driver all run inside them."""
import ctypes
import fcntl
import os
import socket
import struct

CLONE_NEWNS = 0x00020000
CLONE_NEWIPC = 0x08000000
CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1

_libc = ctypes.CDLL(None, use_errno=True)


def _fail(what):
    err = ctypes.get_errno()
    raise RuntimeError(f"the browser tests need private namespaces: {what}: {os.strerror(err)}")


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _enter_namespaces():
    flags = CLONE_NEWIPC | CLONE_NEWNS | CLONE_NEWNET
    uid, gid = os.geteuid(), os.getegid()
    if _libc.unshare(flags) != 0:
        # Not root: a user namespace in which this user is root.
        if _libc.unshare(flags | CLONE_NEWUSER) != 0:
            _fail("unshare(CLONE_NEWIPC | CLONE_NEWNS | CLONE_NEWNET), also with CLONE_NEWUSER")
        _write("/proc/self/setgroups", "deny")
        _write("/proc/self/uid_map", f"0 {uid} 1")
        _write("/proc/self/gid_map", f"0 {gid} 1")
    if _libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        _fail("making / private")
    if _libc.mount(b"tmpfs", b"/var/tmp", b"tmpfs", 0, b"mode=1777") != 0:
        _fail("a tmpfs on /var/tmp")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifr = fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sh", b"lo", 0))
        flags_now = struct.unpack("16sh", ifr[:18])[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh", b"lo", flags_now | IFF_UP))


_enter_namespaces()
