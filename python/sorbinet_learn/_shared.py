"""Arrays that local worker processes map from files instead of receiving copies."""

from __future__ import annotations

import contextlib
import os
import shutil
import tempfile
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
        self._made = 0

    def share(self, a: np.ndarray | None) -> np.ndarray | None:
        """`a` as a read-only array mapped from a file of the folder.

        None, empty arrays, arrays of objects and arrays that fail to be
        written come back as they are.
        """
        if a is None or self._folder is None or a.size == 0 or a.dtype.hasobject:
            return a
        # The bytes in the array's own memory order where it has one.
        fortran = a.flags.f_contiguous and not a.flags.c_contiguous
        data = a.T if fortran else np.ascontiguousarray(a)
        path = os.path.join(self._folder, f"{self._made}.bin")
        self._made += 1
        try:
            with open(path, "xb") as f:
                f.write(data.reshape(-1).view(np.uint8))
        except OSError:
            with contextlib.suppress(OSError):
                os.unlink(path)
            return a
        out = FileArray(path, dtype=a.dtype, mode="r", shape=a.shape,
                        order="F" if fortran else "C")
        out.source = (path, a.dtype.str, a.shape, "F" if fortran else "C")
        return out

    def close(self) -> None:
        if self._folder is not None:
            shutil.rmtree(self._folder, ignore_errors=True)
            self._folder = None



class FileArray(np.memmap):
    """A read-only array mapped from a file, that worker processes read from that file.

    A worker that maps a file of shared memory faults on the first read of
    every page, which costs about three times what reading the file into its
    own memory does. So the array pickles as its file's name and layout, and
    unpickles as an array read from the file. Views and copies of it have no
    file of their own and pickle as plain arrays.
    """

    source: tuple[str, str, tuple[int, ...], Literal["C", "F"]] | None = None

    def __array_finalize__(self, obj: object) -> None:
        super().__array_finalize__(obj)
        self.source = None

    def __reduce_ex__(self, protocol):  # type: ignore[override]
        if self.source is None:
            return np.asarray(self).__reduce_ex__(protocol)
        return read_file_array, self.source


def read_file_array(
    path: str, dtype: str, shape: tuple[int, ...], order: Literal["C", "F"]
) -> np.ndarray:
    """The read-only array of a `FileArray`'s file, in this process's memory."""
    a = np.fromfile(path, dtype=np.dtype(dtype)).reshape(shape, order=order)
    a.flags.writeable = False
    return a
