"""Where the build put the library, the system services and the loader.

This file is replaced by the build: the build tree's copy of the package
names the files of that build tree, an installed copy names them relative
to the package directory.  In the source tree, and after ``pip install``,
nothing is known here and the system's library path and ``PATH`` are
searched.
"""
from typing import Optional

#: "build tree", "installed" or None (this file as in the source tree)
KIND: Optional[str] = None
#: libbusxchg.so.1: an absolute path, or one relative to the package directory
LIBRARY: Optional[str] = None
#: libsyssvc.so.1 (the stand-in the build made)
SYSSVC_LIBRARY: Optional[str] = None
#: the loader program xchgload
XCHGLOAD: Optional[str] = None
#: the dump and checker xchgdump
XCHGDUMP: Optional[str] = None
