"""Dosage inputs: BGEN (with its .sample), PLINK 2 filesets (.pgen/.pvar/.psam) and the DS or GP
field of a VCF.

Every input gives, per variant and sample, the dosage of the ALT allele as float32 in [0, 2],
-9 where the sample's genotype is missing, and A1 is always ALT (plink2's `--glm omit-ref`; the
hard-call readers orient to the minor allele instead). Blocks carry `dosage = True`, so the scan
sums them in 64 bits and reports the imputation quality (INFO) beside A1_FREQ.

Readers:
- BGEN: korvex_gwas._native (libdeflate and zstd; blocks decoded on the worker pool), faster
  than the Python BGEN libraries (bgen, cbgen) and plink2's import (bench/bench_dosage.py). The variant table comes from the
  file's .bgi (bgenix's SQLite index) when one lies beside it and matches the file's size, else
  from a scan of the variant headers, which is cached as `NAME.korvex-index.npz` in the folder of
  the output prefix (never beside the input, whose folder may not be ours) and reused while the
  file's size and modification time are unchanged. The variant table holds each block's offset,
  so any range of variants (a --chr range, a Dask worker's piece) is read straight from its
  blocks.
- .pgen: pgenlib, the format's own reader, through its dosage calls (hard calls read as 0/1/2).
- VCF DS/GP: korvex_gwas._native's VcfDosageReader over the same line reader as the GT reader.

Allele order in BGEN: the first allele of a block is ALT and the last REF, as plink2 reads and
writes BGEN by default (`ref-last`; regenie's default too); `ref_first` swaps them (plink2's
`ref-first`). Check which order a file was written in before comparing allele columns.
"""

from __future__ import annotations

import contextlib
import os
from dataclasses import dataclass
from typing import Iterator, Optional

import numpy as np

from .errors import GwasError
from .genotypes import Block, Region, Selection, chunk_rows, variant_id

PGEN_HINT = "pip install 'korvex[pgen]'"
PGEN_PIECE = 256  # variants per pgenlib call (see PgenBlocks.blocks)
INDEX_SUFFIX = ".korvex-index.npz"
_INDEX_FORMAT = 1


def _native():
    from . import _native

    return _native


def _require_file(path: str):
    if not os.path.isfile(path):
        raise GwasError(f"{path}: No such file or directory")


def _ids_with_fallback(ids: list, chrom: list, pos: np.ndarray, ref: list, alt: list) -> list:
    if "." not in ids and "" not in ids:
        return ids
    return [
        i if i not in (".", "") else variant_id(c, p, r, a)
        for i, c, p, r, a in zip(ids, chrom, pos.tolist(), ref, alt)
    ]


class _SiteTable:
    """A seekable dosage source's variants: CHROM, POS, ID, REF, ALT per site, and `select` /
    `describe` over site numbers (0 .. n_sites-1, the file order of its biallelic variants)."""

    seekable = True
    dosage = True
    chrom: list
    pos: np.ndarray
    ids: list
    ref: list
    alt: list

    @property
    def n_sites(self) -> int:
        return len(self.chrom)

    def select(self, region: Region) -> Selection:
        if not region:
            return Selection(count=self.n_sites)
        sites = np.flatnonzero(region.mask(self.chrom, self.pos))
        return Selection(sites=sites, count=len(sites))

    def describe(self, index: np.ndarray) -> dict:
        return {
            "CHROM": [self.chrom[i] for i in index],
            "POS": self.pos[index],
            "ID": [self.ids[i] for i in index],
            "REF": [self.ref[i] for i in index],
            "ALT": [self.alt[i] for i in index],
        }

    def chunk_rows(self, n_samples: int) -> int:
        return chunk_rows(n_samples)  # the readers decode the analysed samples only

    def blocks(
        self, samples: Optional[list], selection: Selection, chunk: int, threads: int = 0
    ) -> Iterator[Block]:
        return self.reader().blocks(samples, selection.sites, chunk, threads)

    def components(self, k, samples, qc, threads, seed):
        from .pca import dosage_components

        n = len(samples) if samples is not None else len(self.iids)
        return dosage_components(self, k, samples, qc, seed, self.chunk_rows(n))


def _site_ranges(sites: Optional[np.ndarray], n_sites: int, chunk: int):
    """Pieces of at most `chunk` sites of the selection, as arrays of site numbers."""
    if sites is None:
        for lo in range(0, n_sites, chunk):
            yield np.arange(lo, min(lo + chunk, n_sites))
    else:
        for lo in range(0, len(sites), chunk):
            yield sites[lo : lo + chunk]


def _positions(texts: list) -> np.ndarray:
    """Positions as the readers parse them: a signed 32-bit decimal integer, else 0."""
    try:
        out = np.array(texts, dtype=np.int64) if texts else np.zeros(0, np.int64)
        if (out >= -(2**31)).all() and (out < 2**31).all() and all(t.isascii() for t in texts):
            return out
    except (ValueError, OverflowError):
        pass
    out = np.zeros(len(texts), dtype=np.int64)
    for i, t in enumerate(texts):
        digits = t[1:] if t[:1] in ("+", "-") else t
        if digits.isascii() and digits.isdigit():
            v = int(t)
            if -(2**31) <= v < 2**31:
                out[i] = v
    return out


# ---- BGEN ----------------------------------------------------------------------------------------


def read_oxford_sample(path: str, expected: Optional[int]) -> tuple:
    """(FIDs or None, IIDs) of an Oxford .sample file: a line of column names (ID_1 ID_2 ...), a
    line of column types (0 0 ...), then one line per sample. FIDs are ID_1 unless every one is
    0 (then None); IIDs are ID_2."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = [line.split() for line in f]
    except UnicodeDecodeError:
        raise GwasError(f"{path}: not UTF-8 text") from None
    except OSError as exc:
        raise GwasError(f"{path}: {exc.strerror or exc}") from None
    lines = [fields for fields in lines if fields]
    if len(lines) < 2 or len(lines[0]) < 2 or lines[1][:2] != ["0", "0"]:
        raise GwasError(
            f"{path}: not an Oxford .sample file (expected a line of column names and a "
            "line of types starting 0 0)"
        )
    rows = lines[2:]
    short = next((i for i, fields in enumerate(rows) if len(fields) < 2), None)
    if short is not None:
        raise GwasError(f"{path} line {short + 3}: fewer than 2 columns")
    if expected is not None and len(rows) != expected:
        raise GwasError(f"{path}: {len(rows)} samples, but the .bgen file holds {expected}")
    fids = [fields[0] for fields in rows]
    iids = [fields[1] for fields in rows]
    return (None if all(f == "0" for f in fids) else fids), iids


def _read_bgi(path: str, bgen_size: int, n_variants: int) -> Optional[tuple]:
    """The variant table of bgenix's .bgi index (SQLite) in file order, or None when the index
    does not describe this file (its recorded size differs, or its variant count does)."""
    import sqlite3

    try:
        with contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True)) as db:
            with contextlib.suppress(sqlite3.Error):
                row = db.execute("SELECT file_size FROM Metadata").fetchone()
                if row is not None and row[0] is not None and int(row[0]) != bgen_size:
                    return None
            rows = db.execute(
                "SELECT chromosome, position, rsid, number_of_alleles, allele1, allele2, "
                "file_start_position FROM Variant ORDER BY file_start_position"
            ).fetchall()
    except sqlite3.Error:
        return None
    if len(rows) != n_variants:
        return None
    chrom, pos, rsid, n_alleles, a1, a2, offset = (
        (list(c) for c in zip(*rows)) if rows else [[]] * 7
    )
    return rsid, chrom, pos, n_alleles, a1, a2, offset


class BgenSource(_SiteTable):
    """A BGEN file and its samples (the .sample file when given, else the IDs stored in the
    file)."""

    kind = "bgen"
    option, flag, metavar = "bgen", "--bgen", "FILE"
    what = "a BGEN file"

    @staticmethod
    def input_files(path: str) -> list:
        return [("--bgen", path)]

    def __init__(
        self,
        path: str,
        sample: Optional[str] = None,
        ref_first: bool = False,
        index_dir: Optional[str] = None,
    ):
        self.path = path
        self.ref_first = ref_first
        _require_file(path)
        if sample is not None:
            _require_file(sample)
        native = _native()
        try:
            n_variants, n_samples, self.layout, self.compression, ids = native.bgen_header(path)
        except (RuntimeError, ValueError, OSError) as exc:
            raise GwasError(f"{path}: {exc}") from None
        if sample is not None:
            self.fids, self.iids = read_oxford_sample(sample, n_samples)
        elif ids is not None:
            self.fids, self.iids = None, ids
        else:
            raise GwasError(f"{path}: the file stores no sample IDs; give its .sample file")
        table = self._variant_table(n_variants, index_dir)
        rsid, chrom, pos, n_alleles, allele1, allele2, offset = table
        keep = np.asarray(n_alleles, dtype=np.int64) == 2
        self.skipped_multiallelic = int(len(keep) - np.count_nonzero(keep))
        if not keep.all():
            idx = np.flatnonzero(keep)
            rsid, chrom, allele1, allele2 = (
                [c[i] for i in idx] for c in (rsid, chrom, allele1, allele2)
            )
            pos = np.asarray(pos, dtype=np.int64)[idx]
            offset = np.asarray(offset, dtype=np.uint64)[idx]
        self.chrom = list(chrom)
        self.pos = np.asarray(pos, dtype=np.int64)
        self.offsets = np.asarray(offset, dtype=np.uint64)
        if ref_first:
            self.ref, self.alt = list(allele1), list(allele2)
        else:
            self.ref, self.alt = list(allele2), list(allele1)
        self.ids = _ids_with_fallback(list(rsid), self.chrom, self.pos, self.ref, self.alt)

    def _variant_table(self, n_variants: int, index_dir: Optional[str]) -> tuple:
        path = self.path
        stat = os.stat(path)
        if os.path.isfile(path + ".bgi"):
            table = _read_bgi(path + ".bgi", stat.st_size, n_variants)
            if table is not None:
                self.index_source = path + ".bgi"
                return table
        cache = None
        if index_dir is not None:
            cache = os.path.join(index_dir, os.path.basename(path) + INDEX_SUFFIX)
            table = _load_index(cache, stat)
            if table is not None:
                self.index_source = cache
                return table
        try:
            table = _native().bgen_index(path)
        except (RuntimeError, ValueError, OSError) as exc:
            raise GwasError(f"{path}: {exc}") from None
        rsid, varid = table[0], table[1]
        rsid = [r if r not in ("", ".") else v for r, v in zip(rsid, varid)]
        table = (rsid,) + tuple(table[2:])
        self.index_source = "scan"
        if cache is not None:
            _save_index(cache, stat, table)
        return table

    def reader(self) -> "BgenBlocks":
        return BgenBlocks(os.path.abspath(self.path), self.offsets, self.ref_first)


@dataclass
class BgenBlocks:
    """What reading a BGEN file's variants needs (small enough to ship to a Dask worker): its
    path, the block offsets of the site numbers, and the allele order."""

    path: str
    offsets: np.ndarray
    ref_first: bool

    def blocks(
        self, samples: Optional[list], sites: Optional[np.ndarray], chunk: int, threads: int = 0
    ) -> Iterator[Block]:
        native = _native()
        for index in _site_ranges(sites, len(self.offsets), chunk):
            try:
                values = native.bgen_dosages(
                    self.path, self.offsets[index].tolist(), samples, threads
                )
            except (RuntimeError, ValueError, OSError) as exc:
                raise GwasError(f"{self.path}: {exc}") from None
            if self.ref_first:
                np.subtract(2.0, values, out=values, where=values >= 0)
            yield Block(index, None, values, dosage=True)


def _load_index(cache: str, stat) -> Optional[tuple]:
    """The variant table cached at `cache` when it was made from a file of this size and
    modification time; None otherwise (or when the file is not one of ours)."""
    if not os.path.isfile(cache):
        return None
    try:
        with np.load(cache, allow_pickle=False) as z:
            key = z["key"].tolist()
            if key != [_INDEX_FORMAT, stat.st_size, stat.st_mtime_ns]:
                return None
            return (
                z["rsid"].tolist(),
                z["chrom"].tolist(),
                z["pos"],
                z["n_alleles"],
                z["allele1"].tolist(),
                z["allele2"].tolist(),
                z["offset"],
            )
    except (OSError, ValueError, KeyError):
        return None


def _save_index(cache: str, stat, table: tuple):
    """Caches the variant table; a failure to write it only costs the next run a scan. A file of
    that name that is not a korvex index is left alone."""
    if os.path.exists(cache):
        try:
            with np.load(cache, allow_pickle=False) as z:
                z["key"]
        except (OSError, ValueError, KeyError):
            return
    rsid, chrom, pos, n_alleles, allele1, allele2, offset = table
    tmp = f"{cache}.part-{os.getpid()}"
    try:
        # The output folder may not exist yet on a first run; the run creates it anyway.
        os.makedirs(os.path.dirname(cache), exist_ok=True)
        with open(tmp, "wb") as f:
            np.savez(
                f,
                key=np.array([_INDEX_FORMAT, stat.st_size, stat.st_mtime_ns], dtype=np.int64),
                rsid=np.array(rsid, dtype=str),
                chrom=np.array(chrom, dtype=str),
                pos=np.asarray(pos, dtype=np.int64),
                n_alleles=np.asarray(n_alleles, dtype=np.int64),
                allele1=np.array(allele1, dtype=str),
                allele2=np.array(allele2, dtype=str),
                offset=np.asarray(offset, dtype=np.uint64),
            )
        os.replace(tmp, cache)
    except OSError:
        with contextlib.suppress(OSError):
            os.remove(tmp)


# ---- .pgen ---------------------------------------------------------------------------------------


def _pgenlib():
    try:
        import pgenlib
    except ImportError:
        raise GwasError(f"--pfile needs pgenlib; install it with: {PGEN_HINT}") from None
    return pgenlib


def _read_text_table(path: str) -> tuple:
    """(header fields or None, rows) of a .pvar/.psam: '##' lines skipped, a '#'-line as header."""
    header, rows = None, []
    try:
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if line.startswith("##"):
                    continue
                fields = line.split()
                if not fields:
                    continue
                if header is None and not rows and fields[0].startswith("#"):
                    header = [fields[0][1:]] + fields[1:]
                    continue
                rows.append((number, fields))
    except UnicodeDecodeError:
        raise GwasError(f"{path}: not UTF-8 text") from None
    except OSError as exc:
        raise GwasError(f"{path}: {exc.strerror or exc}") from None
    return header, rows


def _columns(path: str, header: list, rows: list, names: tuple) -> list:
    width = len(header)
    for number, fields in rows:
        if len(fields) != width:
            raise GwasError(
                f"{path} line {number}: {len(fields)} columns, but the header names {width}"
            )
    where = []
    for name in names:
        if name not in header:
            raise GwasError(f"{path}: no {name} column in the header")
        where.append(header.index(name))
    return [[fields[c] for _, fields in rows] for c in where]


def _table_columns(path: str, default_header: list, names: tuple) -> list:
    """The columns `names` of a .pvar as _read_text_table and _columns read them (the header,
    or `default_header` without one), split natively when the file is plain ASCII (one str per
    field in Python costs more than the scan of the genotypes)."""
    from . import _native
    from .genotypes import text_column

    try:
        fast = _native.read_text_table(path)
    except (RuntimeError, ValueError, OSError):
        fast = None  # the reading below reports it
    if fast is None:
        header, rows = _read_text_table(path)
        return _columns(path, default_header if header is None else header, rows, names)
    header, first_line, bad_line, bad_width, columns = fast
    if header is None:
        header = default_header
    width = len(header)
    if columns and len(columns) != width:
        raise GwasError(
            f"{path} line {first_line}: {len(columns)} columns, but the header names {width}"
        )
    if bad_line:
        raise GwasError(
            f"{path} line {bad_line}: {bad_width} columns, but the header names {width}"
        )
    for name in names:
        if name not in header:
            raise GwasError(f"{path}: no {name} column in the header")
    if not columns:
        return [[] for _ in names]
    return [text_column(columns[header.index(name)]).take() for name in names]


class PgenSource(_SiteTable):
    """A PLINK 2 fileset: prefix.pgen, prefix.pvar, prefix.psam."""

    kind = "pgen"
    option, flag, metavar = "pfile", "--pfile", "PREFIX"
    what = "a PLINK 2 fileset"

    @staticmethod
    def input_files(prefix: str) -> list:
        return [("--pfile", prefix + ext) for ext in (".pgen", ".pvar", ".psam")]

    def __init__(self, prefix: str):
        self.prefix = prefix
        self.path = prefix + ".pgen"
        for ext in (".pgen", ".pvar", ".psam"):
            _require_file(prefix + ext)
        pgenlib = _pgenlib()
        psam = prefix + ".psam"
        header, rows = _read_text_table(psam)
        if header is None:  # a .fam-like file: FID IID ...
            header = ["FID", "IID", "PAT", "MAT", "SEX", "PHENO1"][: max(2, len(rows[0][1]))]
            header += [f"C{i}" for i in range(len(header), len(rows[0][1]) if rows else 0)]
        if "IID" not in header:
            raise GwasError(f"{psam}: no IID column in the header")
        (self.iids,) = _columns(psam, header, rows, ("IID",))
        self.fids = _columns(psam, header, rows, ("FID",))[0] if "FID" in header else None

        pvar = prefix + ".pvar"
        chrom, pos, ids, ref, alt = _table_columns(
            pvar,
            ["CHROM", "ID", "CM", "POS", "ALT", "REF"],  # no header: the .bim layout
            ("CHROM", "POS", "ID", "REF", "ALT"),
        )
        n = len(self.iids)
        try:
            reader = pgenlib.PgenReader(self.path.encode(), raw_sample_ct=n)
            m = reader.get_variant_ct()
            reader.close()
        except (RuntimeError, ValueError, OSError) as exc:
            raise GwasError(f"{self.path}: {exc}") from None
        if m != len(chrom):
            raise GwasError(f"{self.path}: {m} variants, but {pvar} lists {len(chrom)}")
        biallelic = np.array(["," not in a for a in alt], dtype=bool)
        self.skipped_multiallelic = int(len(alt) - np.count_nonzero(biallelic))
        self.variant_index = np.flatnonzero(biallelic)
        if not biallelic.all():
            chrom, pos, ids, ref, alt = (
                [c[i] for i in self.variant_index] for c in (chrom, pos, ids, ref, alt)
            )
        self.chrom, self.ref, self.alt = chrom, ref, alt
        self.pos = _positions(pos)
        self.ids = _ids_with_fallback(ids, chrom, self.pos, ref, alt)

    def reader(self) -> "PgenBlocks":
        return PgenBlocks(os.path.abspath(self.path), len(self.iids), self.variant_index)


@dataclass
class PgenBlocks:
    """What reading a .pgen's variants needs: its path, its sample count and the file's variant
    number of each site number."""

    path: str
    n_samples: int
    variant_index: np.ndarray

    def blocks(
        self, samples: Optional[list], sites: Optional[np.ndarray], chunk: int, threads: int = 0
    ) -> Iterator[Block]:
        pgenlib = _pgenlib()
        subset = None if samples is None else np.asarray(samples, dtype=np.uint32)
        width = self.n_samples if subset is None else len(subset)
        try:
            reader = pgenlib.PgenReader(
                self.path.encode(), raw_sample_ct=self.n_samples, sample_subset=subset
            )
        except (RuntimeError, ValueError, OSError) as exc:
            raise GwasError(f"{self.path}: {exc}") from None
        try:
            for index in _site_ranges(sites, len(self.variant_index), chunk):
                variants = self.variant_index[index]
                values = np.empty((len(variants), width), dtype=np.float32)
                lo, hi = int(variants[0]), int(variants[-1]) + 1
                try:
                    # pgenlib holds the interpreter lock while it decodes: in pieces of
                    # PGEN_PIECE rows the lock changes hands between them, so the scan of the
                    # previous block (on the caller's thread) goes on while this one is read.
                    contiguous = hi - lo == len(variants)
                    for a in range(0, len(variants), PGEN_PIECE):
                        b = min(a + PGEN_PIECE, len(variants))
                        if contiguous:
                            reader.read_dosages_range(lo + a, lo + b, values[a:b])
                        else:
                            reader.read_dosages_list(variants[a:b].astype(np.uint32), values[a:b])
                except (RuntimeError, ValueError, OSError) as exc:
                    raise GwasError(
                        f"{self.path}: cannot read variants {lo + 1} to {hi}: damaged or "
                        f"truncated file (pgenlib: {exc})"
                    ) from None
                yield Block(index, None, values, dosage=True)
        finally:
            reader.close()


# ---- VCF DS / GP ---------------------------------------------------------------------------------


class VcfDosageSource:
    """A VCF file's DS or GP field, plain or gzip (by the .gz name), read as a stream."""

    kind = "vcf"
    option, flag, metavar = "vcf", "--vcf", "FILE"
    what = "a VCF"
    seekable = False
    dosage = True
    n_sites = None

    @staticmethod
    def input_files(path: str) -> list:
        return [("--vcf", path)]

    def __init__(self, path: str, field: str):
        if field not in ("DS", "GP"):
            raise GwasError(f"--dosage must be DS or GP, got '{field}'")
        self.path = path
        self.field = field
        _require_file(path)
        reader = self._open()
        self.iids = reader.sample_ids
        self.fids = None
        self.skipped = (0, 0)
        self.format = f"vcf-{field}"

    def _open(self):
        try:
            return _native().VcfDosageReader(self.path, self.field)
        except (RuntimeError, ValueError, OSError) as exc:
            raise GwasError(f"{self.path}: {exc}") from None

    def select(self, region: Region) -> Selection:
        return Selection(region=region if region else None)

    def chunk_rows(self, n_samples: int) -> int:
        return chunk_rows(len(self.iids))  # the reader parses every sample of the file

    def describe(self, index):
        raise TypeError("a VCF's blocks carry their description")

    def reader(self):
        raise TypeError("a VCF is read as one stream")

    def components(self, k, samples, qc, threads, seed):
        from .pca import dosage_components

        return dosage_components(self, k, samples, qc, seed, self.chunk_rows(len(self.iids)))

    def blocks(
        self, samples: Optional[list], selection: Selection, chunk: int, threads: int = 0
    ) -> Iterator[Block]:
        region = selection.region
        reader = self._open()
        path = self.path
        while True:
            try:
                item = reader.next_chunk(chunk)
            except (RuntimeError, ValueError, OSError) as exc:
                raise GwasError(f"{path}: {exc}") from None
            if item is None:
                break
            values, chrom, pos_text, ids, ref, alt, _lines = item
            pos = _positions(pos_text)
            if region is not None:
                keep = region.mask(chrom, pos)
                if not keep.any():
                    continue
                if not keep.all():
                    idx = np.flatnonzero(keep)
                    values = values[keep]
                    chrom, ids, ref, alt = ([c[i] for i in idx] for c in (chrom, ids, ref, alt))
                    pos = pos[keep]
            if samples is not None:
                values = np.ascontiguousarray(values[:, samples])
            ids = _ids_with_fallback(ids, chrom, pos, ref, alt)
            desc = {"CHROM": chrom, "POS": pos, "ID": ids, "REF": ref, "ALT": alt}
            yield Block(None, list(alt), values, desc, dosage=True)
        self.skipped = reader.skipped
