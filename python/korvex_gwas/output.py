"""Output files: the results table, the components, the summary. Each is written under a
temporary name in its folder and renamed when complete; a run writes them into its staging
folder (korvex_gwas.staging), from which they are moved into place when the run has completed.
"""

from __future__ import annotations

import contextlib
import gzip
import io
import json
import math
import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np

# The files of a run, as suffixes of its output prefix; the summary marks a finished run.
SUMMARY = ".summary.json"
TABLE = ".gwas.tsv"
TABLE_GZ = ".gwas.tsv.gz"
MANHATTAN = ".manhattan.png"
QQ = ".qq.png"
PCA = ".pca.png"
EIGENVEC = ".eigenvec"
EIGENVAL = ".eigenval"
REPORT = ".report.html"
LOCO = ".loco"  # --wgr: the leave-one-chromosome-out predictions
OUTPUTS = (SUMMARY, TABLE, TABLE_GZ, MANHATTAN, QQ, PCA, EIGENVEC, EIGENVAL, REPORT, LOCO)
PART = ".part-"  # temporary name: the final name, PART and the writer's process id


@contextlib.contextmanager
def atomic_path(path: str):
    """Yields a temporary path beside `path`; renames it to `path` when the block succeeds and
    removes it when it fails."""
    tmp = f"{path}{PART}{os.getpid()}"
    try:
        yield tmp
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(tmp)
        raise


@contextlib.contextmanager
def atomic_text(path: str, compress: bool = False):
    with atomic_path(path) as tmp:
        if not compress:
            with open(tmp, "w", encoding="utf-8", newline="\n") as f:
                yield f
            return
        # As `gzip -n`: no file name and no time in the gzip header, so the same table gives the
        # same bytes in every run (the name would be the temporary one, with a process id).
        with contextlib.ExitStack() as stack:
            raw = stack.enter_context(open(tmp, "wb"))
            packed = stack.enter_context(
                gzip.GzipFile(filename="", mode="wb", compresslevel=6, fileobj=raw, mtime=0)
            )
            yield stack.enter_context(io.TextIOWrapper(packed, encoding="utf-8", newline="\n"))


FORMATS = {
    "POS": "",
    "A1_FREQ": ".6g",
    "INFO": ".6g",
    "OBS_CT": "",
    "CASE_CT": "",
    "CTRL_CT": "",
    "BETA": ".8g",
    "SE": ".8g",
    "P": ".8g",
    "LAMBDA": ".8g",
}
ROWS_PER_WRITE = 65536


def _column(name: str, values):
    """A table column as the native row writer takes it: a list of str, an int64 array or a pair
    (float64 array, significant digits). Number columns print as format(value, spec) with their
    FORMATS spec ("" for whole numbers), NaN as NA."""
    spec = FORMATS.get(name)
    if spec is None:
        return values if isinstance(values, list) else list(values)
    values = np.asarray(values)
    if values.dtype.kind in "iu" and spec == "":
        return np.ascontiguousarray(values, dtype=np.int64)
    if values.dtype.kind != "f":
        return list(map(str, values.tolist()))
    if spec[:1] == "." and spec[-1:] == "g":
        return (np.ascontiguousarray(values, dtype=np.float64), int(spec[1:-1]))
    out = [format(v, spec) for v in values.tolist()]
    for i in np.flatnonzero(np.isnan(values)).tolist():
        out[i] = "NA"
    return out


def _same_values(a, b) -> bool:
    """Whether two columns as _column makes them print the same texts: equal texts, equal whole
    numbers, or reals of the same bits with the same digits (-0.0 prints unlike 0.0)."""
    if a is b:
        return True
    if isinstance(a, tuple):
        return (
            isinstance(b, tuple)
            and a[1] == b[1]
            and a[0].shape == b[0].shape
            and a[0].tobytes() == b[0].tobytes()
        )
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.shape == b.shape and a.tobytes() == b.tobytes()
    return isinstance(b, list) and a == b


def write_table(path: str, table: dict, compress: bool, threads: int = 0):
    """The results table: tab-separated, one header line, NA for a missing number."""
    write_tables([(path, table)], compress, threads)


def write_tables(jobs: list, compress: bool, threads: int = 0):
    """Results tables, each (path, table) of write_table, made together: the leading columns
    that hold the same values in every table of the same length (the variants' description,
    when the tables come from one set of analysed samples) are made as text once per row for
    all of them. The rows are made by the native writer on `threads` threads (0: korvex's
    default), a block of them per write; each file is written under a temporary name and
    renamed when it is complete."""
    by_length: dict = {}
    for path, table in jobs:
        first = next(iter(table.values()), [])
        by_length.setdefault(len(first), []).append((path, table))
    for group in by_length.values():
        _write_same_length(group, compress, threads)


def _write_same_length(jobs: list, compress: bool, threads: int):
    """write_tables of tables that have the same number of rows."""
    from ._native import format_tables

    columns = [[_column(name, values) for name, values in table.items()] for _, table in jobs]
    shared = 0
    while all(shared < len(c) for c in columns) and all(
        _same_values(columns[0][shared], c[shared]) for c in columns[1:]
    ):
        shared += 1
    first = columns[0][0] if columns[0] else []
    n = len(first[0] if isinstance(first, tuple) else first)
    step = max(1, ROWS_PER_WRITE // len(jobs))
    with contextlib.ExitStack() as stack:
        files = []
        for path, table in jobs:
            f = stack.enter_context(open(stack.enter_context(atomic_path(path)), "wb"))
            if compress:
                # As `gzip -n`: no file name and no time in the gzip header, so the same table
                # gives the same bytes in every run (the name would be the temporary one).
                f = stack.enter_context(
                    gzip.GzipFile(filename="", mode="wb", compresslevel=6, fileobj=f, mtime=0)
                )
            f.write(("\t".join(table) + "\n").encode("utf-8"))
            files.append(f)
        head = columns[0][:shared]
        own = [c[shared:] for c in columns]
        # Each block of rows is written (and compressed) on a thread of its own while the next
        # one is made: both release the interpreter lock. Leaving the block waits for the write
        # in progress, before the files are closed.
        writer = stack.enter_context(ThreadPoolExecutor(1, thread_name_prefix="korvex-gwas-write"))
        pending = None
        for start in range(0, n, step):
            texts = format_tables(head, own, start, min(n, start + step), threads)
            if pending is not None:
                pending.result()
            pending = writer.submit(_write_each, files, texts)
        if pending is not None:
            pending.result()


def _write_each(files: list, texts: list):
    for f, text in zip(files, texts):
        f.write(text)


def write_pcs(vec: str, val: str, fids, iids, scores: np.ndarray, eigenvalues: np.ndarray):
    """The components file `vec` (one row per analysed sample) and the eigenvalues file `val`
    (one value per line)."""
    names = [f"PC{i + 1}" for i in range(scores.shape[1])]
    with atomic_text(vec) as f:
        head = ["#FID", "IID"] if fids is not None else ["#IID"]
        f.write("\t".join(head + names) + "\n")
        for j, iid in enumerate(iids):
            ids = [fids[j], iid] if fids is not None else [iid]
            f.write("\t".join(ids + [repr(v) for v in scores[j].tolist()]) + "\n")
    with atomic_text(val) as f:
        f.writelines(format(v, ".8g") + "\n" for v in eigenvalues.tolist())


def _plain(value):
    """JSON-ready value: NaN and infinities become null, NumPy scalars plain numbers."""
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def write_json(path: str, summary: dict):
    with atomic_text(path) as f:
        json.dump(_plain(summary), f, indent=2, allow_nan=False)
        f.write("\n")
