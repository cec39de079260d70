"""Arrays that local worker processes map from files instead of receiving copies."""

from __future__ import annotations

import contextlib
import itertools
import math
import os
import shutil
import tempfile
import threading
from typing import Literal

import numpy as np
from joblib import effective_n_jobs

# Shared memory, where the system has it: files there never touch a disk.
_SHARED_MEMORY = "/dev/shm"


def maps_files(n_jobs: int | None) -> bool:
    """Whether a fit with `n_jobs` runs in local worker processes.

    Those can map arrays from files; threads need no copies, and remote workers
    (Dask) cannot read this machine's files.
    """
    if effective_n_jobs(n_jobs) <= 1:
        return False
    try:
        from joblib.parallel import BACKENDS, get_active_backend

        backend = type(get_active_backend()[0])
        return any(backend is BACKENDS.get(name) for name in ("loky", "multiprocessing"))
    except (ImportError, AttributeError, TypeError):
        return False


class SharedArrays:
    """A private folder of memory-mapped arrays for one fit.

    A shared array travels to a worker process as its file name (see
    `FileArray`), so that no task pipes its data. Without them joblib writes each large
    argument to a file of its own per call as well, but then waits, at the end
    of every call, for those files to be unlinked: a tenth of a second here.
    Arrays are written with one system call each (writing through a mapping
    instead would fault in every page) and mapped read-only. Where a file
    cannot be written, for want of space for example, the array is kept as it
    is and joblib copies it as usual. `close` removes the folder; workers
    that still map a file keep its pages until they let go.
    """

    def __init__(self) -> None:
        root = _SHARED_MEMORY if os.access(_SHARED_MEMORY, os.W_OK) else None
        self._folder: str | None = tempfile.mkdtemp(prefix="sorbinet_learn_", dir=root)
        # Threads write files at once: each takes its own number.
        self._numbers = itertools.count()
        # Files that their tasks have read, by size, to write the next arrays into.
        self._free: dict[int, list[str]] | None = {}
        self._lock = threading.Lock()

    def share(self, a: np.ndarray | None) -> np.ndarray | None:
        """`a` as a read-only array mapped from a file of the folder, which every
        worker process reads once per fit (it keeps what it read for the fit's
        later tasks).

        None, empty arrays, arrays of objects and arrays that fail to be
        written come back as they are.
        """
        source = self._write(a, keep=True)
        if source is None:
            return a
        path, dtype, shape, order, _ = source
        out = FileArray(path, dtype=dtype, mode="r", shape=shape, order=order)
        out.source = source
        return out

    def share_once(self, a: np.ndarray) -> np.ndarray | FileReference:
        """`a` as a reference to a file of the folder, which one task reads (not
        mapped here), or `a` itself as in `share`.

        Once the task has read it (`release`), the file takes the next array of
        the same size: writing over its pages costs less than making new ones
        and freeing the old, and the files in use stay as many as the tasks in
        flight."""
        source = self._write(a, keep=False)
        return a if source is None else FileReference(source)

    def release(self, a: object) -> None:
        """Frees the file of a `share_once` reference (its task has read it) for
        the next array of its size."""
        if isinstance(a, FileReference):
            path = a.source[0]
            nbytes = math.prod(a.source[2]) * np.dtype(a.source[1]).itemsize
            with self._lock:
                if self._free is not None:
                    self._free.setdefault(nbytes, []).append(path)
                    return
            with contextlib.suppress(OSError):
                os.unlink(path)

    def written(self) -> None:
        """No more arrays will be written: the files free now are removed, and
        those released from now on as they come."""
        with self._lock:
            free, self._free = self._free, None
        for path in itertools.chain.from_iterable((free or {}).values()):
            with contextlib.suppress(OSError):
                os.unlink(path)

    def _write(self, a: np.ndarray | None, keep: bool) -> FileSource | None:
        if a is None or self._folder is None or a.size == 0 or a.dtype.hasobject:
            return None
        # The bytes in the array's own memory order where it has one.
        fortran = a.flags.f_contiguous and not a.flags.c_contiguous
        data = a.T if fortran else np.ascontiguousarray(a)
        used = None
        if not keep:
            with self._lock:
                free = None if self._free is None else self._free.get(a.nbytes)
                used = free.pop() if free else None
        path = used or os.path.join(self._folder, f"{next(self._numbers)}.bin")
        try:
            with open(path, "r+b" if used else "xb") as f:
                f.write(data.reshape(-1).view(np.uint8))
        except OSError:
            with contextlib.suppress(OSError):
                os.unlink(path)
            return None
        return (path, a.dtype.str, a.shape, "F" if fortran else "C", keep)

    def close(self) -> None:
        with self._lock:
            folder, self._folder, self._free = self._folder, None, None
        if folder is not None:
            shutil.rmtree(folder, ignore_errors=True)



# A shared file: its path, the array's dtype, shape and memory order, and
# whether a worker keeps what it read for later tasks.
type FileSource = tuple[str, str, tuple[int, ...], Literal["C", "F"], bool]


class FileReference:
    """An array in a file, read by the worker process that unpickles this."""

    def __init__(self, source: FileSource) -> None:
        self.source = source

    def __reduce__(self):
        return read_file_array, self.source


class FileArray(np.memmap):
    """A read-only array mapped from a file, that worker processes read from that file.

    A worker that maps a file of shared memory faults on the first read of
    every page, which costs about three times what reading the file into its
    own memory does. So the array pickles as its file's name and layout, and
    unpickles as an array read from the file. Views and copies of it have no
    file of their own and pickle as plain arrays.
    """

    source: FileSource | None = None

    def __array_finalize__(self, obj: object) -> None:
        super().__array_finalize__(obj)
        self.source = None

    def __reduce_ex__(self, protocol):  # type: ignore[override]
        if self.source is None:
            return np.asarray(self).__reduce_ex__(protocol)
        return read_file_array, self.source


# In a worker process: the arrays it read of the last fit's folder to keep
# (the target and weights that every task of a fit shares), by file.
_kept: dict[tuple[str, int, int], np.ndarray] = {}


def read_file_array(
    path: str, dtype: str, shape: tuple[int, ...], order: Literal["C", "F"],
    keep: bool = False,
) -> np.ndarray:
    """The read-only array of a shared file, in this process's memory."""
    key = None
    if keep:
        status = os.stat(path)
        key = (path, status.st_ino, status.st_mtime_ns)
        if key in _kept:
            return _kept[key]
    a = np.fromfile(path, dtype=np.dtype(dtype)).reshape(shape, order=order)
    a.flags.writeable = False
    if key is not None:
        folder = os.path.dirname(path)
        for old in [k for k in _kept if os.path.dirname(k[0]) != folder]:
            del _kept[old]  # another fit's
        _kept[key] = a
    return a
