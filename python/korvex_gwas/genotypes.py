"""Genotype sources: one class per input kind behind one protocol, read through the module only.

A source hands the pipeline its samples (IIDs, FIDs where the format has them), selects the
variants of a region, yields blocks of genotypes, describes the variants it read (CHROM, POS, ID,
REF, ALT) and computes principal components. Nothing here parses a genotype format: sample IDs and
genotypes come from korvex's readers, and what those do not return (family IDs, variant IDs, the
sites before reading) from korvex_gwas._native, which reads the .fam/.bim tables and the VCF
records with the readers' own C++ parsing steps, so that row i of one is row i of the other.

The readers are opened with a site QC that keeps every site (maf threshold 0, missing rate 1) and
without filling missing calls, so each block holds -9 where a call is missing and every selected
site comes back, in order; the pipeline applies --maf/--geno and the mean fill over the analysed
samples. The readers orient every site to its minor allele over all samples of the file: a
block's A1 list names the allele that each row's values count.

The dosage inputs (BGEN, .pgen, VCF DS/GP) live in dosage.py. Adding an input kind: a class
with the attributes and methods of GenotypeSource, registered in SOURCE_KINDS under the option
that names it. A source that can read any range of its sites by index (`seekable`, with a known
`n_sites`) gets region selection before reading and Dask scale-out through its picklable
`reader()`; a stream (seekable False) filters the region while reading.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from typing import Iterator, Optional, Protocol

import numpy as np

import korvex

from . import _native
from .errors import GwasError

DESCRIPTION = ("CHROM", "POS", "ID", "REF", "ALT")


def variant_id(chrom: str, pos: int, ref: str, alt: str) -> str:
    """The ID of a variant whose input gives none."""
    return f"{chrom}:{pos}:{ref}:{alt}"


# plink2's numeric codes of the named human chromosomes, and the names it takes for them.
_CHROM_CODES = {"23": "X", "24": "Y", "25": "XY", "26": "MT", "M": "MT"}


def chrom_key(name: str) -> str:
    """Chromosome names compared without a leading 'chr' (any case): 1 and chr1 are the same."""
    return name[3:] if name[:3].lower() == "chr" else name


def region_key(name: str) -> str:
    """A chromosome name as --chr/--not-chr compare it: without a leading 'chr', named
    chromosomes in upper case and by name rather than plink2's number (X, x, chrX and 23 are the
    same; so are MT, M and 26), numbers without leading zeros."""
    key = chrom_key(name)
    if key.isdigit():
        key = key.lstrip("0") or "0"
    else:
        key = key.upper() if key.upper() in ("X", "Y", "XY", "MT", "M") else key
    return _CHROM_CODES.get(key, key)


def _chrom_number(key: str) -> Optional[int]:
    if key.isdigit():
        return int(key)
    for number, name in _CHROM_CODES.items():
        if name == key and number.isdigit():
            return int(number)
    return None


def parse_chroms(text: str, flag: str = "--chr") -> frozenset:
    """The chromosome keys a --chr / --not-chr list names: names and ranges ('1-4, 22, X'),
    separated by commas or spaces; a range runs between two numbered chromosomes (X is 23, Y 24,
    XY 25, MT 26, as plink2 numbers them)."""
    keys = set()
    for item in text.replace(",", " ").split():
        if "-" in item.strip("-"):
            low, _, high = item.partition("-")
            a, b = _chrom_number(region_key(low)), _chrom_number(region_key(high))
            if a is None or b is None or a > b:
                raise GwasError(
                    f"{flag} {text}: '{item}' is not a range of numbered chromosomes (such as 1-4)"
                )
            keys.update(region_key(str(c)) for c in range(a, b + 1))
        else:
            keys.add(region_key(item))
    if not keys:
        raise GwasError(f"{flag} needs at least one chromosome")
    return frozenset(keys)


@dataclass(frozen=True)
class Region:
    """--chr / --not-chr / --from-bp / --to-bp: chromosomes (lists and ranges, as plink2 reads
    them) and an inclusive position range (with a single chromosome)."""

    chrom: Optional[str] = None
    from_bp: Optional[int] = None
    to_bp: Optional[int] = None
    not_chrom: Optional[str] = None

    def __bool__(self):
        return (
            self.chrom is not None
            or self.from_bp is not None
            or self.to_bp is not None
            or self.not_chrom is not None
        )

    def chrom_mask(self, names: list) -> np.ndarray:
        """Which of the chromosome names `names` the region takes."""
        keep = np.ones(len(names), dtype=bool)
        if self.chrom is None and self.not_chrom is None:
            return keep
        keys = [region_key(c) for c in names]
        if self.chrom is not None:
            want = parse_chroms(self.chrom, "--chr")
            keep &= np.fromiter((k in want for k in keys), bool, len(keys))
        if self.not_chrom is not None:
            drop = parse_chroms(self.not_chrom, "--not-chr")
            keep &= np.fromiter((k not in drop for k in keys), bool, len(keys))
        return keep

    def pos_mask(self, pos: np.ndarray) -> np.ndarray:
        keep = np.ones(len(pos), dtype=bool)
        if self.from_bp is not None:
            keep &= pos >= self.from_bp
        if self.to_bp is not None:
            keep &= pos <= self.to_bp
        return keep

    def mask(self, chrom: list, pos: np.ndarray) -> np.ndarray:
        return self.chrom_mask(chrom) & self.pos_mask(pos)


class TextColumn:
    """Many short texts in one buffer (`data`, uint8) with `offsets` (int64, one more than there
    are texts): text i is data[offsets[i]:offsets[i + 1]], UTF-8. Holds a .bim's IDs in a fraction
    of the memory of one str per site; `take` makes str objects for the rows asked for only."""

    def __init__(self, data: np.ndarray, offsets: np.ndarray):
        self.data = data
        self.offsets = offsets

    def __len__(self) -> int:
        return len(self.offsets) - 1

    def take(self, index: Optional[np.ndarray] = None) -> list:
        """The texts at `index` (None: all), as a list of str."""
        n = len(self)
        if index is not None:
            index = np.asarray(index, dtype=np.int64)
            if len(index) == n and (index == np.arange(n)).all():
                index = None
        data = self.data
        if (
            (index is None or 4 * len(index) >= n)
            and len(data)
            and int(data.max()) < 0x80
            and not (data == 10).any()
        ):
            # Every text by one split of the buffer with a line feed after each, then the rows
            # asked for: far fewer Python operations than a slice per text.
            every = np.insert(data, self.offsets[1:], 10).tobytes().decode("ascii").split("\n")
            del every[n:]
            return every if index is None else list(map(every.__getitem__, index.tolist()))
        if index is None:
            starts, ends = self.offsets[:-1], self.offsets[1:]
        else:
            starts, ends = self.offsets[index], self.offsets[index + 1]
        raw = self.data.tobytes()
        if not len(raw) or int(self.data.max()) < 0x80:
            text = raw.decode("ascii")  # byte offsets are character offsets
            return [text[a:b] for a, b in zip(starts.tolist(), ends.tolist())]
        return [
            raw[a:b].decode("utf-8", "surrogateescape")
            for a, b in zip(starts.tolist(), ends.tolist())
        ]


def text_column(pair) -> TextColumn:
    data, offsets = pair
    return TextColumn(data, offsets)


@dataclass
class Block:
    """Consecutive selected sites: their site indices in the source (`index`, for sources whose
    `describe` gives the description columns at the end) or their description (`desc`: the
    DESCRIPTION columns, for streams), the allele their values count, and their values over the
    samples asked for (float32, -9 for a missing call)."""

    index: Optional[np.ndarray]
    a1: Optional[list]  # None: each row counts its site's ALT allele (dosage inputs)
    values: np.ndarray
    desc: Optional[dict] = None
    dosage: bool = False  # the values are dosages (any value in [0, 2]), not calls


@dataclass
class Selection:
    """The variants a scan reads: `sites`, increasing indices into a seekable source (None: all),
    or `region`, a filter that a stream applies while reading. `count`: how many, when known
    before reading (None: a stream's)."""

    sites: Optional[np.ndarray] = None
    region: Optional[Region] = None
    count: Optional[int] = None


class GenotypeSource(Protocol):
    """What the pipeline needs of a genotype input."""

    kind: str  # the summary's "format"
    path: str  # as given, for messages and the summary
    iids: list
    fids: Optional[list]  # None when the format has no family IDs
    n_sites: Optional[int]  # known before reading; None for a stream
    seekable: bool  # reads any increasing list of site indices: region selection, Dask pieces

    def select(self, region: Region) -> Selection: ...

    def blocks(self, samples: Optional[list], selection: Selection, chunk: int) -> Iterator[Block]:
        """Blocks of at most `chunk` selected sites over the samples `samples` (file indices in
        file order; None: all). Raises GwasError when the input turns out damaged."""

    def describe(self, index: np.ndarray) -> dict:
        """The DESCRIPTION columns of the sites at these indices (blocks with `index`)."""

    def chunk_rows(self, n_samples: int) -> int:
        """Rows per block for a run over `n_samples` analysed samples."""

    def components(self, k: int, samples: Optional[list], qc, threads: int, seed: int):
        """(scores, eigenvalues) of the leading `k` principal components (see pca)."""

    def reader(self):
        """A picklable object whose blocks(samples, sites, chunk) reads site indices `sites`
        (seekable sources only): what a Dask worker opens."""


def chunk_rows(n_values: int) -> int:
    """Rows per block: about 16 MiB of float32 values, between 64 and 8192 rows."""
    return max(64, min(8192, (1 << 22) // max(n_values, 1)))


def _require_file(path: str):
    if not os.path.isfile(path):
        raise GwasError(f"{path}: No such file or directory")


def _module_error(path: str, exc: Exception) -> GwasError:
    return GwasError(f"{path}: {exc}")


# ---- PLINK ----------------------------------------------------------------------------------------


def _table(read, prefix: str, ext: str):
    """A native table reader's result; its failure as one line naming the file (and line)."""
    try:
        return read(prefix)
    except (RuntimeError, ValueError, OSError) as exc:
        message = str(exc)
        sep = " " if message.startswith("line ") else ": "
        raise GwasError(f"{prefix}{ext}{sep}{message}") from None


_TRUNCATED = re.compile(r"BED file is truncated: expected (\d+) bytes, found (\d+)")


def _bed_message(message: str, n: int, m: int) -> str:
    """The reader's .bed error, the size error spelled out with the fileset's counts."""
    size = _TRUNCATED.fullmatch(message)
    if size is None:
        return message
    need, found = size.groups()
    return f"{found} bytes, but {n} samples and {m} variants need {need}"


@dataclass
class BedReader:
    """Reads blocks of selected sites of a fileset: what a PlinkSource and a Dask worker use."""

    prefix: str

    def blocks(
        self, samples: Optional[list], sites: Optional[np.ndarray], chunk: int
    ) -> Iterator[Block]:
        """Blocks of the sites `sites` (increasing file indices; None: all) over the samples
        `samples` (file indices; None: all, in file order), without description columns."""
        kwargs = {}
        if sites is not None:
            if len(sites) == 0:
                return
            lo, hi = int(sites[0]), int(sites[-1]) + 1
            if hi - lo == len(sites):
                kwargs["snp_range"] = (lo, hi)
            else:
                kwargs["snp_indices"] = sites.tolist()
        try:
            reader = korvex.BedChunkReader(
                self.prefix, 0.0, 1.0, False, sample_indices=samples, **kwargs
            )
        except (RuntimeError, ValueError) as exc:
            raise _module_error(self.prefix, exc) from None
        start = 0
        while True:
            try:
                item = reader.next_chunk(chunk)
            except RuntimeError as exc:
                raise _module_error(self.prefix + ".bed", exc) from None
            if item is None:
                break
            values, infos = item
            count = len(infos)
            index = (
                np.arange(start, start + count) if sites is None else sites[start : start + count]
            )
            start += count
            yield Block(index, [s.alt_allele for s in infos], values)
        expected = reader.n_snps
        if start != expected:
            raise GwasError(f"{self.prefix}.bed: read {start} of {expected} variants")


@dataclass
class PackedItem:
    """Consecutive selected sites of a .bed as packed 2-bit rows over every sample of the file
    (`block`, a native PackedBlock: oriented to the minor allele as the blocks of BedReader are,
    `block.flip` set where a row counts the ALT allele), and their site indices."""

    index: np.ndarray
    block: object
    n_samples: int


def packed_rows(n_values: int) -> int:
    """Rows per packed block: about 32 MiB of codes, between 256 and 16384 rows (longer than the
    decoded blocks: a code takes a sixteenth of a float32 value's memory)."""
    return max(256, min(16384, (1 << 25) // max((n_values + 3) // 4, 1)))


class PlinkSource:
    """A PLINK fileset (prefix.bed, .bim, .fam). The .fam and .bim are read once, by the native
    helpers with korvex's own parsers (the rules every later pass reads them by), and the .bed's
    header and size are checked against them as its readers check them (a korvex reader opened
    here would parse the .bim a second time: a sizeable part of a short run)."""

    kind = "plink"
    option, flag, metavar = "bfile", "--bfile", "PREFIX"
    what = "PLINK input"
    seekable = True

    @staticmethod
    def input_files(prefix: str) -> list:
        return [("--bfile", prefix + ext) for ext in (".bed", ".bim", ".fam")]

    def __init__(self, prefix: str):
        self.prefix = prefix
        self.path = prefix
        for _, path in self.input_files(prefix):
            _require_file(path)
        fids, iids = _table(_native.read_fam_columns, prefix, ".fam")
        names, chrom, pos, ids, allele1, allele2 = _table(_native.read_bim_columns, prefix, ".bim")
        try:
            _native.BedRowReader(prefix + ".bed", len(iids), len(chrom))
        except (RuntimeError, ValueError, OSError) as exc:
            raise GwasError(
                f"{prefix}.bed: {_bed_message(str(exc), len(iids), len(chrom))}"
            ) from None
        self.iids, self.fids = iids, fids
        self.chrom_names, self.chrom_codes, self.pos = names, chrom, pos.astype(np.int64)
        # REF and ALT as plink2 (and regenie) name the .bim's alleles: column 6 is REF, 5 ALT.
        self.ids = text_column(ids)
        self.ref, self.alt = text_column(allele2), text_column(allele1)
        self.n_sites = len(chrom)

    def select(self, region: Region) -> Selection:
        if not region:
            return Selection(count=self.n_sites)
        chrom_ok = region.chrom_mask(self.chrom_names)
        sites = np.flatnonzero(chrom_ok[self.chrom_codes] & region.pos_mask(self.pos))
        return Selection(sites=sites, count=len(sites))

    def reader(self) -> BedReader:
        # Workers may run in another folder: they get the absolute path.
        return BedReader(os.path.abspath(self.prefix))

    def blocks(self, samples: Optional[list], selection: Selection, chunk: int) -> Iterator[Block]:
        return BedReader(self.prefix).blocks(samples, selection.sites, chunk)

    def packed_blocks(self, selection: Selection, chunk: int) -> Iterator[PackedItem]:
        """The selected sites as packed blocks of at most `chunk` rows (read with positioned
        reads, oriented as `blocks` orients them)."""
        n = len(self.iids)
        try:
            reader = _native.BedRowReader(self.prefix + ".bed", n, self.n_sites)
        except (RuntimeError, ValueError, OSError) as exc:
            raise GwasError(
                f"{self.prefix}.bed: {_bed_message(str(exc), n, self.n_sites)}"
            ) from None
        sites = selection.sites
        total = self.n_sites if sites is None else len(sites)
        for start in range(0, total, chunk):
            stop = min(total, start + chunk)
            index = np.arange(start, stop) if sites is None else np.asarray(sites[start:stop])
            try:
                block = reader.read(index)
            except (RuntimeError, ValueError, OSError) as exc:
                raise _module_error(self.prefix + ".bed", exc) from None
            yield PackedItem(index, block, n)

    def describe(self, index: np.ndarray) -> dict:
        names = np.empty(len(self.chrom_names), dtype=object)
        names[:] = self.chrom_names
        chrom = names[self.chrom_codes[index]].tolist()
        pos = self.pos[index]
        ref, alt = self.ref.take(index), self.alt.take(index)
        ids = self.ids.take(index)
        if "." in ids:
            for i in [i for i, v in enumerate(ids) if v == "."]:
                ids[i] = variant_id(chrom[i], int(pos[i]), ref[i], alt[i])
        return {"CHROM": chrom, "POS": pos, "ID": ids, "REF": ref, "ALT": alt}

    def chunk_rows(self, n_samples: int) -> int:
        return chunk_rows(n_samples)  # the reader decodes the analysed samples only

    def components(self, k, samples, qc, threads, seed):
        from .pca import bed_components

        return bed_components(
            self.prefix, len(self.iids), self.n_sites, k, samples, qc, threads, seed
        )


# ---- VCF ------------------------------------------------------------------------------------------


class VcfSource:
    """A VCF file, plain or gzip (by the .gz name, as the reader decides), read as a stream:
    korvex's reader gives the genotypes, and native VcfSites the same records' CHROM, POS, ID,
    REF and ALT, chunk for chunk."""

    kind = "vcf"
    option, flag, metavar = "vcf", "--vcf", "FILE"
    what = "a VCF"
    seekable = False
    n_sites = None

    @staticmethod
    def input_files(path: str) -> list:
        return [("--vcf", path)]

    def __init__(self, path: str):
        self.path = path
        _require_file(path)
        try:
            reader = korvex.VcfChunkReader(path, 0.0, 1.0, False)
        except (RuntimeError, ValueError, OSError) as exc:
            raise _module_error(path, exc) from None
        self.iids = reader.sample_ids
        self.fids = None

    def select(self, region: Region) -> Selection:
        return Selection(region=region if region else None)

    def blocks(self, samples: Optional[list], selection: Selection, chunk: int) -> Iterator[Block]:
        path, region = self.path, selection.region
        try:
            reader = korvex.VcfChunkReader(path, 0.0, 1.0, False)
            records = _native.VcfSites(path)
        except (RuntimeError, ValueError, OSError) as exc:
            raise _module_error(path, exc) from None
        while True:
            try:
                item = reader.next_chunk(chunk)
                sites = records.next(len(item[1])) if item is not None else records.next(1)
            except (RuntimeError, OSError) as exc:
                raise _module_error(path, exc) from None
            if item is None:
                if sites is not None:
                    raise GwasError(f"{path}: reading stopped early (damaged or truncated file)")
                return
            values, infos = item
            desc = _vcf_description(sites)
            chrom, ref, alt = desc["CHROM"], desc["REF"], desc["ALT"]
            if len(chrom) != len(infos) or any(
                c != s.chrom or {r, a} != {s.ref_allele, s.alt_allele}
                for c, r, a, s in zip(chrom, ref, alt, infos)
            ):
                raise GwasError(f"{path}: could not align the ID column with the reader's records")
            a1 = [s.alt_allele for s in infos]
            if region is not None:
                keep = region.mask(chrom, desc["POS"])
                if not keep.any():
                    continue
                if not keep.all():
                    rows = np.flatnonzero(keep)
                    values = values[keep]
                    a1 = [a1[i] for i in rows]
                    desc = {name: _take(column, rows) for name, column in desc.items()}
            if samples is not None:
                values = values[:, samples]
            yield Block(None, a1, values, desc)

    def describe(self, index):
        raise TypeError("a VCF's blocks carry their description")

    def chunk_rows(self, n_samples: int) -> int:
        return chunk_rows(len(self.iids))  # the reader decodes every sample of the file

    def components(self, k, samples, qc, threads, seed):
        from .pca import vcf_components

        return vcf_components(self.path, len(self.iids), k, samples, qc, threads, seed)

    def reader(self):
        raise TypeError("a VCF is read as one stream")


def _take(column, rows):
    return column[rows] if isinstance(column, np.ndarray) else [column[i] for i in rows]


def _vcf_description(sites) -> dict:
    chrom, pos, ids, ref, alt = sites
    chrom, ids, ref, alt = (text_column(c).take() for c in (chrom, ids, ref, alt))
    pos = pos.astype(np.int64)
    for i in [i for i, v in enumerate(ids) if v == "."]:
        ids[i] = variant_id(chrom[i], int(pos[i]), ref[i], alt[i])
    return {"CHROM": chrom, "POS": pos, "ID": ids, "REF": ref, "ALT": alt}


from .dosage import BgenSource, PgenSource, VcfDosageSource  # noqa: E402  (they use the above)

# The input kinds, by the GwasOptions field that names each.
SOURCE_KINDS = {"plink": PlinkSource, "vcf": VcfSource, "bgen": BgenSource, "pgen": PgenSource}


def open_source(kind: str, path: str, options=None) -> GenotypeSource:
    """The source of an input; `options` (GwasOptions) carries the modifiers of dosage inputs
    (--sample, --ref-first, --dosage) and the output prefix, beside which a BGEN index is
    cached."""
    if kind == "vcf" and options is not None and options.dosage is not None:
        return VcfDosageSource(path, options.dosage)
    if kind == "bgen":
        index_dir = None
        if options is not None and options.out is not None:
            index_dir = os.path.dirname(os.path.abspath(options.out))
        sample = options.sample if options is not None else None
        ref_first = options.ref_first if options is not None else False
        return BgenSource(path, sample, ref_first, index_dir)
    return SOURCE_KINDS[kind](path)
