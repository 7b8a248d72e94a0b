"""run_gwas: genotypes, a phenotype and covariates in; a results table, plots and a summary out.

How a run is put together (what to extend, and where):

- GwasOptions (options.py) holds everything asked for, checked once; run_gwas(**kwargs) and the
  command line build one. New flags are new fields with their checks there.
- RunFiles (staging.py) decides before anything is read which files the run writes and whether
  it may (inputs are never outputs; only an earlier korvex-gwas run's files are replaced); the
  writers write into its staging folder, and `commit` moves the files into place when the run
  has completed. A new output (one table per phenotype) is one more suffix in `_output_suffixes`
  and a writer given run_files.path(suffix); the HTML report takes one PhenotypeReport per
  analysis.
- A genotype source (genotypes.GenotypeSource; SOURCE_KINDS by option) gives the samples, selects
  the variants of the region (a seekable source by site index before reading, a stream while it
  reads), yields Blocks of float32 values with -9 for missing calls and the A1 of each row,
  describes the sites it read and computes principal components. The dosage inputs (dosage.py:
  BGEN, .pgen, VCF DS/GP) mark their blocks `dosage`: scan.prepare then sums in 64 bits, fills
  and computes INFO in one native pass, and A1 is the ALT column when a block names none. A
  seekable source gets Dask pieces and region selection through `select` and its picklable
  `reader()`; a --chr of a seekable dosage source reads only that range.
- Variant selection: the region (--chr lists and ranges, --not-chr, --from-bp/--to-bp) is the
  source's `select` for a seekable source; --extract/--exclude pick site indices of a seekable
  source, and for a stream `_select_variants` filters its blocks (region and ID lists), so every
  source of the protocol gets them; each filter's count goes to the summary's `filters`.
  --geno/--maf/--mac/--hwe are QcRule, applied by scan.prepare per set of analysed samples.
  Sample selection (--keep, --remove) is _align_samples'.
- Phenotypes (_align_samples): every column named (or every column of the table), each read as
  case/control or quantitative as plink2 reads it; categorical covariates expand to indicator
  columns (_covariate_columns) before make_design, the most common level the reference.
- The covariate design (design.py) standardises the covariates and gives the tests an orthonormal
  basis (and the standardised columns, which the logistic scan's collinearity checks take).
- The models: quantitative phenotypes under --glm share one scan.LinearModel per set of analysed
  samples (korvex_gwas._native.linear_scan: each marker's covariate projection once for all of
  them); a case/control phenotype gets a scan.LogisticModel (korvex_gwas.logistic, Firth as
  --glm asks; an offset per sample is a field of the model); the mixed models are TESTS entries
  fitted from a FitContext, their kinship matrix computed once per set of analysed samples.
- The scan (scan.scan_blocks) reads the blocks once and runs every GroupAnalysis (the phenotypes
  with the same analysed samples: one QC and mean fill per block, its models, one ScanPart per
  phenotype) on each; the reader runs one block ahead on a thread of its own (scan.prefetched),
  as it does for the mixed model's kinship pass, so reading overlaps the tests; each phenotype
  fills its own table (PREFIX.NAME.gwas.tsv when there are several), plots and PhenotypeReport.
- A source with `packed_blocks` (a .bed) under models that all have `test_packed` (least
  squares) is scanned by scan.scan_packed on the 2-bit codes: no rows of values are made; the
  call counts give QC (--geno, --maf; runs with --mac or --hwe read decoded rows) and the fill,
  the native scan the sums (not on Dask: its workers read float blocks).
"""

from __future__ import annotations

import inspect
import math
import os
import re
import sys
import time
from dataclasses import dataclass, field
from statistics import NormalDist
from typing import Optional, Sequence, Union

import numpy as np

from . import output
from .design import make_design
from .errors import GwasError
from .genotypes import SOURCE_KINDS, Block, Region, Selection, open_source, packed_rows
from .options import FIRTH_MODES, METHODS, MODELS, GwasOptions
from .scan import (
    INFO_RULE,
    MISSING_RULE,
    TESTS,
    FitContext,
    GroupAnalysis,
    LinearModel,
    LogisticModel,
    ScanPart,
    prefetched,
    scan_blocks,
    scan_packed,
)
from .staging import RunFiles
from .tables import read_id_list, read_keep, read_sample_table, table_columns

__all__ = ["GwasOptions", "GwasResult", "GwasRun", "MODELS", "lambda_gc", "run_gwas"]

CHI2_MEDIAN = 0.4549364231195724  # median of the chi-square distribution with one degree of freedom
TOP_HITS = 10


@dataclass
class GwasResult:
    """What a run produced for one phenotype: its results table as columns (CHROM, POS, ID, REF,
    ALT, A1, A1_FREQ, OBS_CT, then the test's columns: BETA, SE, P for least squares, LAMBDA too
    for the per-marker mixed model; CASE_CT, CTRL_CT, FIRTH?, BETA, SE, P, ERRCODE for a
    case/control phenotype), its summary (the run's options and filters with this phenotype's
    facts), and the paths of its files and the run's shared ones (empty without an output
    prefix)."""

    table: dict
    summary: dict
    files: dict = field(default_factory=dict)

    @property
    def name(self) -> str:
        return self.summary.get("phenotype", "")

    def top(self, count: int = TOP_HITS) -> list:
        """The `count` rows with the smallest P, as dicts."""
        order = _smallest(np.asarray(self.table["P"], dtype=np.float64), count)
        return [{name: _item(column[i]) for name, column in self.table.items()} for i in order]


def _smallest(p: np.ndarray, count: int) -> np.ndarray:
    """Indices of the `count` smallest values of `p` (NaN last), ties in index order: the first
    `count` of a stable argsort, found among the values up to the count-th smallest only."""
    key = np.where(np.isnan(p), np.inf, p)
    if count <= 0:
        return np.zeros(0, dtype=np.intp)
    if count < len(key):
        kth = np.partition(key, count - 1)[count - 1]
        candidates = np.flatnonzero(key <= kth)  # increasing indices
        return candidates[np.argsort(key[candidates], kind="stable")][:count]
    return np.argsort(key, kind="stable")


class GwasRun(list):
    """The results of a run: one GwasResult per phenotype, in the order they were asked for (or
    of the phenotype file's columns), with the run's `summary` (as written to PREFIX.summary.json)
    and `files`. A run of one phenotype also answers `table` and `top` for it."""

    def __init__(self, results, summary: dict, files: dict):
        super().__init__(results)
        self.summary = summary
        self.files = files

    def _only(self) -> GwasResult:
        if len(self) != 1:
            raise AttributeError(
                f"this run analysed {len(self)} phenotypes: index it (run[0].table) or look one "
                "up with run.result(NAME)"
            )
        return self[0]

    @property
    def table(self) -> dict:
        return self._only().table

    def top(self, count: int = TOP_HITS) -> list:
        return self._only().top(count)

    def result(self, name: str) -> GwasResult:
        """The result of the phenotype `name`."""
        for result in self:
            if result.name == name:
                return result
        raise KeyError(name)


def _item(value):
    return value.item() if isinstance(value, np.generic) else value


def _version() -> Optional[str]:
    from . import __version__

    return __version__


def lambda_gc(p: np.ndarray) -> float:
    """Genomic inflation: the median of the 1-df chi-square statistics of the p-values over the
    distribution's median."""
    p = p[np.isfinite(p)]
    if not len(p):
        return math.nan
    mid = len(p) // 2
    p = np.partition(p, [mid - 1, mid] if mid else [mid])  # the middle values in sorted place
    normal = NormalDist()

    def chi2(value):
        value = min(max(float(value), 1e-300), 1.0)
        return normal.inv_cdf(value / 2.0) ** 2 if value < 1.0 else 0.0

    median = chi2(p[mid]) if len(p) % 2 else (chi2(p[mid - 1]) + chi2(p[mid])) / 2.0
    return median / CHI2_MEDIAN


class _Timer:
    def __init__(self):
        self.seconds = {}
        self._start = time.perf_counter()

    def stage(self, name):
        timer = self

        class _Stage:
            def __enter__(self):
                self.t = time.perf_counter()

            def __exit__(self, *exc):
                # A stage entered once per phenotype (writing a table) adds up its times.
                spent = timer.seconds.get(name, 0.0) + time.perf_counter() - self.t
                timer.seconds[name] = round(spent, 4)

        return _Stage()

    def total(self):
        self.seconds["total"] = round(time.perf_counter() - self._start, 4)
        return self.seconds


def _progress_bar(show: Optional[bool], total: Optional[int], what: str):
    """An update(count) callable and a close() callable; tqdm on a terminal, nothing otherwise."""
    if show is None:
        show = sys.stderr.isatty()
    if not show:
        return None, lambda: None
    from tqdm import tqdm

    bar = tqdm(total=total, unit=" variants", desc=what, leave=False, file=sys.stderr)
    return bar.update, bar.close


def _natural_key(text: str) -> list:
    """Sort key that orders the digit runs of names by value (x9 before x10), as plink2 orders
    category names."""
    return [
        (0, int(part), "") if part.isdigit() else (1, 0, part) for part in re.split(r"(\d+)", text)
    ]


@dataclass
class _Phenotype:
    """One phenotype over the genotype samples: `values` per genotype sample (NaN where missing;
    0/1 for a case/control phenotype), and the file indices of its analysed samples."""

    name: str
    binary: bool
    values: np.ndarray
    index: list = field(default_factory=list)
    counts: dict = field(default_factory=dict)


@dataclass
class _Inputs:
    phenotypes: list
    covariates: np.ndarray  # (genotype samples, numeric covariates), NaN where missing
    covariate_names: list
    levels: dict  # categorical covariate name -> level name (or None) per genotype sample
    order: list  # covariate names in table order (numeric and categorical)
    filters: dict  # samples removed by --keep / --remove


def _binary_coding(values: np.ndarray, ones: bool) -> bool:
    """Whether a phenotype column is case/control as plink2 reads it: only 1, 2 and 0 (missing),
    or with --1 only 0 and 1 (-9 and NA are missing either way)."""
    present = values[~np.isnan(values)]
    codes = {0.0, 1.0} if ones else {0.0, 1.0, 2.0}
    # (a set of the values, not np.unique: that imports numpy.ma, a tenth of the start-up)
    return bool(len(present)) and set(present.tolist()) <= codes


def _align_samples(source, options: GwasOptions, names: list) -> _Inputs:
    pheno = read_sample_table(options.pheno, "PHENO", names, "phenotype")
    covar = None
    if options.covar is not None:
        covar = read_sample_table(
            options.covar, "COVAR", options.covar_name, "covariate", categorical=True
        )
    first = {}
    for j, iid in enumerate(source.iids):
        if iid in first:
            raise GwasError(
                f"{source.path}: sample '{iid}' appears twice (samples are matched by IID)"
            )
        first[iid] = j
    fids = source.fids
    n_geno = len(source.iids)

    def rows_of(table):
        """Genotype sample index -> row of `table`, checking FIDs where both sides have them."""
        rows = np.full(n_geno, -1, dtype=np.int64)
        for row, iid in enumerate(table.iids):
            j = first.get(iid)
            if j is None:
                continue
            if fids is not None and table.fids is not None and table.fids[row] != fids[j]:
                raise GwasError(
                    f"{table.path} line {table.lines[row]}: sample '{iid}' has FID "
                    f"'{table.fids[row]}' but '{fids[j]}' in {source.path}"
                )
            rows[j] = row
        return rows

    pheno_rows = rows_of(pheno)
    if not (pheno_rows >= 0).any():
        raise GwasError(f"no overlapping samples: no IID of {options.pheno} is in {source.path}")

    def listed(path):
        chosen = np.zeros(n_geno, dtype=bool)
        pairs = read_keep(path)
        if not pairs:
            raise GwasError(f"{path}: no sample IDs (the list is empty)")
        for fid, iid in pairs:
            j = first.get(iid)
            if j is not None and (fid is None or fids is None or fids[j] == fid):
                chosen[j] = True
        return chosen

    kept = np.ones(n_geno, dtype=bool)
    filters = {}
    if options.keep is not None:
        chosen = listed(options.keep)
        filters["keep"] = int(np.count_nonzero(kept & ~chosen))
        kept &= chosen
    if options.remove is not None:
        chosen = listed(options.remove)
        filters["remove"] = int(np.count_nonzero(kept & chosen))
        kept &= ~chosen

    # Covariates per genotype sample: numeric columns, and the level names of categorical ones.
    numeric, levels = [], {}
    cov = np.zeros((n_geno, 0))
    has_cov = np.ones(n_geno, dtype=bool)
    order = []
    if covar is not None:
        crows = rows_of(covar)
        has_cov = crows >= 0
        numeric = [c for c in covar.columns if c not in covar.levels]
        order = list(covar.columns)
        idx = [covar.columns.index(c) for c in numeric]
        cov = np.full((n_geno, len(numeric)), np.nan)
        cov[has_cov] = covar.values[crows[has_cov]][:, idx]
        has_cov &= ~np.isnan(cov).any(axis=1)
        for name, column in covar.levels.items():
            per_sample = [column[r] if r >= 0 else None for r in crows.tolist()]
            levels[name] = per_sample
            has_cov &= np.array([v is not None for v in per_sample], dtype=bool)

    phenotypes = []
    forced = options.quantitative
    for k, name in enumerate(pheno.columns):
        raw = np.full(n_geno, np.nan)
        present = pheno_rows >= 0
        raw[present] = pheno.values[pheno_rows[present], k]
        quantitative = forced is True or (forced and name in forced)
        binary = not quantitative and _binary_coding(pheno.values[:, k], options.case_control_01)
        values = raw.copy()
        if binary:
            if options.case_control_01:
                pass  # 0 control, 1 case
            else:
                values[raw == 0.0] = np.nan  # 0 is missing; 1 control, 2 case
                values = values - 1.0
        has_pheno = ~np.isnan(values)
        counts = {
            "genotyped": n_geno,
            "with_phenotype": int(np.count_nonzero(has_pheno)),
            "with_covariates": int(np.count_nonzero(has_pheno & has_cov)),
            "kept": int(np.count_nonzero(has_pheno & has_cov & kept)),
        }
        index = np.flatnonzero(has_pheno & has_cov & kept).tolist()
        counts["analysed"] = len(index)
        if not index:
            raise GwasError(
                f"no samples left for phenotype '{name}': none of the samples of {source.path} "
                "has it"
                + (", all covariates" if covar is not None else "")
                + (" and is in the --keep list" if options.keep is not None else "")
                + (" and not in the --remove list" if options.remove is not None else "")
            )
        y = values[index]
        if binary:
            cases = int(np.count_nonzero(y == 1.0))
            counts["cases"], counts["controls"] = cases, len(y) - cases
            if cases == 0 or cases == len(y):
                only = "controls" if cases == 0 else "cases"
                coding = (
                    "0 = control, 1 = case"
                    if options.case_control_01
                    else ("1 = control, 2 = case, 0 missing")
                )
                hint = "" if options.case_control_01 else "if it is coded 0/1, give --1; "
                raise GwasError(
                    f"{options.pheno}: phenotype '{name}' has no variance over the {len(y)} "
                    f"analysed samples: read as case/control ({coding}), all of them are "
                    f"{only} ({hint}if it is quantitative, --quantitative {name})"
                )
        elif np.ptp(y) == 0.0:
            raise GwasError(
                f"{options.pheno}: phenotype '{name}' has no variance over the "
                f"{len(y)} analysed samples"
            )
        phenotypes.append(_Phenotype(name, binary, values, index, counts))
    return _Inputs(phenotypes, cov, numeric, levels, order, filters)


def _covariate_columns(inputs: _Inputs, index: list):
    """The covariate columns over the samples `index`, in the covariate table's order, each
    categorical covariate as indicator columns (named NAME=LEVEL) of its levels but the most
    common one (ties: the first in natural order), as plink2 codes them; and the levels chosen."""
    columns, names, coded = [], [], {}
    for name in inputs.order:
        if name not in inputs.levels:
            columns.append(inputs.covariates[index, inputs.covariate_names.index(name)])
            names.append(name)
            continue
        values = [inputs.levels[name][j] for j in index]
        counts = {}
        for v in values:
            counts[v] = counts.get(v, 0) + 1
        ordered = sorted(counts, key=_natural_key)
        if len(ordered) < 2:
            raise GwasError(
                f"covariate '{name}' is constant over the analysed samples (every one is "
                f"'{ordered[0]}')"
            )
        for level in ordered:
            if counts[level] == 1:
                raise GwasError(
                    f"covariate '{name}': level '{level}' is present in one analysed sample only "
                    "(its indicator would fit that sample exactly); merge or drop it"
                )
        reference = max(ordered, key=lambda level: counts[level])  # first of the most common
        coded[name] = {"reference": reference, "levels": ordered}
        codes = np.array(values, dtype=object)
        for level in ordered:
            if level != reference:
                columns.append((codes == level).astype(np.float64))
                names.append(f"{name}={level}")
    return columns, names, coded


def _design(inputs: _Inputs, index: list, pcs: Optional[np.ndarray]):
    """[intercept | covariates | PCs] over the samples `index`, checked and orthonormalised
    (design.make_design), and the categorical covariates' levels."""
    columns, names, coded = _covariate_columns(inputs, index)
    if pcs is not None:
        names += [f"PC{i + 1}" for i in range(pcs.shape[1])]
        columns += list(pcs.T)
    matrix = np.column_stack(columns) if columns else np.zeros((len(index), 0))
    return make_design(matrix, names), coded


def run_gwas(
    options: Optional[GwasOptions] = None,
    /,
    *,
    bfile: Optional[str] = None,
    vcf: Optional[str] = None,
    bgen: Optional[str] = None,
    sample: Optional[str] = None,
    pfile: Optional[str] = None,
    dosage: Optional[str] = None,
    ref_first: bool = False,
    pheno: Optional[str] = None,
    pheno_name: Union[None, str, Sequence[str]] = None,
    quantitative: Union[bool, str, Sequence[str]] = False,
    case_control_01: bool = False,
    firth: str = "fallback",
    covar: Optional[str] = None,
    covar_name: Union[None, str, Sequence[str]] = None,
    pcs: int = 0,
    model: str = "glm",
    maf: float = 0.0,
    geno: float = 1.0,
    min_info: float = 0.0,
    pcs_bfile: Optional[str] = None,
    chrom: Optional[str] = None,
    not_chrom: Optional[str] = None,
    from_bp: Optional[int] = None,
    to_bp: Optional[int] = None,
    keep: Optional[str] = None,
    remove: Optional[str] = None,
    extract: Optional[str] = None,
    exclude: Optional[str] = None,
    mac: float = 0.0,
    hwe: Optional[float] = None,
    hwe_midp: bool = False,
    hwe_keep_fewhet: bool = False,
    out: Optional[str] = None,
    compress: bool = False,
    plots: bool = True,
    report: bool = True,
    threads: int = 0,
    dask: Optional[str] = None,
    workers: Optional[int] = None,
    progress: Optional[bool] = None,
    seed: int = 0,
    chunk_size: Optional[int] = None,
    wgr_block: int = 1000,
    wgr_folds: int = 5,
    loco: Optional[str] = None,
    memory: int = 2048,
) -> GwasRun:
    """Runs a GWAS of one or more phenotypes: those a GwasOptions describes, or those its fields
    given as keywords describe (the keywords are GwasOptions' fields, with its defaults; `pheno`
    is required). Returns a GwasRun: one GwasResult per phenotype, and the run's summary.

    Genotypes: a PLINK fileset prefix (`bfile`), a VCF, plain or gzip (`vcf`; its GT calls, or
    with `dosage` "DS" or "GP" that field's dosages), a BGEN file (`bgen`, with its Oxford
    `sample` file unless it stores sample IDs; `ref_first`: its first allele is REF) or a PLINK 2
    fileset prefix (`pfile`). Dosage inputs count the ALT allele (A1 = ALT), add an INFO column
    (plink2's MACH_R2) and drop variants whose INFO is below `min_info`. `pcs_bfile`: compute the
    principal components from this hard-call fileset (samples matched by IID) instead of the
    tested genotypes. `pheno` and
    `covar` are whitespace-separated tables (FID IID ... or IID ..., with or without a header);
    samples are matched by IID, FIDs checked where both sides have them. `pheno_name`: the
    phenotype columns (a name, a list, or 'A,B'); all columns when None, as plink2 does. The
    genotypes are read once for all of them. A phenotype holding only 1, 2 and 0/-9/NA is
    case/control as plink2 reads it (1 control, 2 case, 0 missing; with `case_control_01` only 0
    and 1: 0 control, 1 case) and is tested by logistic regression with Firth's regression as
    `firth` says ("fallback", as plink2's firth-fallback; "always"; "never"), unless named in
    `quantitative` (True: every phenotype). Covariate columns not in `covar_name` are not read; a
    column of names is coded as indicator columns, the most common level the reference.
    `model`: "glm" (least squares, or logistic for a case/control phenotype), "lmm" (mixed model
    with the variance ratio estimated per marker by REML), "lmm-fixed" (the ratio estimated once
    under the null model), "lmm-loco" and "lmm-fixed-loco" (the same, each chromosome's variants
    tested with the kinship matrix of the other chromosomes, one eigendecomposition per tested
    chromosome; the summary's "loco" entry gives each one's kinship variants and null model) or
    "wgr" (below); the mixed models take quantitative phenotypes.
    `pcs` principal components are added to the covariates.

    Selection, with plink2's meaning: `keep`/`remove` (sample lists), `extract`/`exclude` (variant
    ID lists), `chrom`/`not_chrom` (lists and ranges such as "1-4,22,X"), `from_bp`/`to_bp`
    (with one chromosome); per phenotype, over its analysed samples: `geno`, `maf`, `mac` (minor
    allele count) and `hwe` (Hardy-Weinberg exact test p-value threshold, with plink2's
    `hwe_midp` and `hwe_keep_fewhet` modifiers).

    With `out`: a run of one phenotype writes `out`.gwas.tsv (.gz with `compress`),
    `out`.manhattan.png and `out`.qq.png (with `plots`); a run of several writes
    `out`.NAME.gwas.tsv, `out`.NAME.manhattan.png and `out`.NAME.qq.png per phenotype. Either
    also writes `out`.pca.png, `out`.eigenvec and `out`.eigenval (with `pcs`), `out`.summary.json
    and, last, the HTML report `out`.report.html (with `report`): into a staging folder beside the
    prefix first, moved into place when the run has completed, replacing only the files of an
    earlier korvex-gwas run under the same prefix (see korvex_gwas.staging). Raises GwasError on
    bad inputs, before any file is touched when an output name is an input or an existing file
    that no earlier run wrote. `chunk_size`: variants per block read (default: about 16 MiB of
    genotypes).

    `model` "wgr": whole-genome ridge regression with leave-one-chromosome-out predictions
    (korvex_gwas.wgr): step 1 fits each phenotype on every variant of the input in blocks of
    `wgr_block` variants with `wgr_folds`-fold cross-validation (phenotypes with the same analysed
    samples share its genotype pass) and writes `out`.loco (`out`.NAME.loco per phenotype with
    several); step 2 tests each selected variant against the phenotype minus its chromosome's
    prediction (least squares), or with that prediction as offset of the logistic regression of
    a case/control phenotype. `loco`: the .loco file of an earlier run of one phenotype, used
    instead of step 1. `memory` (MiB): level-0 predictors
    beyond it are read back from disk. With `out`, an interrupted run continues where it stopped
    when re-run with the same arguments.
    """
    given = {name: value for name, value in locals().items() if name != "options"}
    if options is None:
        if pheno is None:
            raise TypeError("run_gwas() missing required keyword argument: 'pheno'")
        options = GwasOptions(**given)
    elif not isinstance(options, GwasOptions):
        raise TypeError(f"run_gwas takes a GwasOptions, not {type(options).__name__}")
    elif given != _KEYWORD_DEFAULTS:
        raise TypeError("run_gwas takes a GwasOptions or keywords, not both")
    timer = _Timer()
    run_files = None
    works: list = []  # work folders of the run (--wgr): removed once the files are in place
    kind, path = options.genotypes
    for _, name in SOURCE_KINDS[kind].input_files(path):
        if not os.path.isfile(name):
            raise GwasError(f"{name}: No such file or directory")
    names = _phenotype_names(options)
    if options.out is not None:
        run_files = RunFiles(options.out, options.input_files(), _output_suffixes(options, names))
    try:
        result = _run(options, names, run_files, timer, works)
        if run_files is not None:
            run_files.commit()
    except BaseException:
        if run_files is not None:
            run_files.discard()
        for work in works:  # kept for a re-run to continue from (when it holds results)
            work.keep_for_resume()
        raise
    for work in works:
        work.remove()
    return result


def _phenotype_names(options: GwasOptions) -> list:
    """The phenotypes of the run: those named, or every column of the phenotype table."""
    if options.pheno_name is not None:
        names = list(dict.fromkeys(options.pheno_name))
    else:
        names = table_columns(options.pheno, "PHENO")
        if not names:
            raise GwasError(f"{options.pheno}: no phenotype column")
    if len(names) > 1 and options.model == "wgr" and options.loco is not None:
        raise GwasError(
            f"--loco holds the predictions of one phenotype; {len(names)} were "
            + ("named" if options.pheno_name is not None else f"found in {options.pheno}")
            + f" ({', '.join(names[:5])}{', ...' if len(names) > 5 else ''}): pick one with "
            "--pheno-name"
        )
    if len(names) > 1:
        for name in names:
            if "/" in name or os.sep in name or name.startswith("."):
                raise GwasError(
                    f"phenotype '{name}' cannot name an output file (PREFIX.{name}.gwas.tsv): "
                    "rename the column or run it alone"
                )
    return names


# run_gwas' keywords when only a GwasOptions is given.
_KEYWORD_DEFAULTS = {
    name: parameter.default
    for name, parameter in inspect.signature(run_gwas).parameters.items()
    if parameter.kind is inspect.Parameter.KEYWORD_ONLY
}


def _output_suffixes(options: GwasOptions, names: list) -> list:
    """The files a run writes, as suffixes of its output prefix."""
    suffixes = []
    for name in names:
        stem = "" if len(names) == 1 else f".{name}"
        suffixes.append(stem + (output.TABLE_GZ if options.compress else output.TABLE))
        if options.plots:
            suffixes += [stem + output.MANHATTAN, stem + output.QQ]
    if options.plots and options.pcs:
        suffixes.append(output.PCA)
    if options.pcs:
        suffixes += [output.EIGENVEC, output.EIGENVAL]
    if options.model == "wgr" and options.loco is None:
        suffixes += [("" if len(names) == 1 else f".{name}") + output.LOCO for name in names]
    if options.report:
        suffixes.append(output.REPORT)
    return suffixes + [output.SUMMARY]


def _variant_lists(options: GwasOptions):
    extract = read_id_list(options.extract, "--extract") if options.extract else None
    exclude = read_id_list(options.exclude, "--exclude") if options.exclude else None
    return extract, exclude


def _id_mask(ids: list, extract, exclude, removed: dict) -> np.ndarray:
    keep = np.ones(len(ids), dtype=bool)
    if extract is not None:
        inside = np.fromiter((i in extract for i in ids), bool, len(ids))
        removed["extract"] += int(np.count_nonzero(~inside))
        keep &= inside
    if exclude is not None:
        out = np.fromiter((i in exclude for i in ids), bool, len(ids)) & keep
        removed["exclude"] += int(np.count_nonzero(out))
        keep &= ~out
    return keep


def _select_variants(source, options: GwasOptions, removed: dict):
    """The variants to read (a Selection) and, for a stream, a filter of its blocks: the region
    (--chr, --not-chr, --from-bp, --to-bp) and the ID lists (--extract, --exclude), counting
    what each removes into `removed`."""
    region = options.region
    extract, exclude = _variant_lists(options)
    if region:
        removed["region"] = 0
    for name, ids in (("extract", extract), ("exclude", exclude)):
        if ids is not None:
            removed[name] = 0
    if source.seekable:
        selection = source.select(region)
        if region:
            removed["region"] = source.n_sites - selection.count
        if extract is not None or exclude is not None:
            sites = selection.sites if selection.sites is not None else np.arange(source.n_sites)
            ids = source.describe(sites)["ID"] if len(sites) else []
            sites = sites[_id_mask(ids, extract, exclude, removed)]
            selection = Selection(sites=sites, count=len(sites))
        return selection, None

    def stream_filter(blocks):
        for block in blocks:
            desc = block.desc
            keep = np.ones(len(block.a1), dtype=bool)
            if region:
                inside = region.mask(desc["CHROM"], np.asarray(desc["POS"]))
                removed["region"] += int(np.count_nonzero(~inside))
                keep &= inside
            if extract is not None or exclude is not None:
                ids = [desc["ID"][i] for i in np.flatnonzero(keep)]
                keep[np.flatnonzero(keep)] = _id_mask(ids, extract, exclude, removed)
            if keep.all():
                yield block
            elif keep.any():
                rows = np.flatnonzero(keep)
                yield Block(
                    None,
                    [block.a1[i] for i in rows],
                    block.values[rows],
                    {
                        name: column[rows]
                        if isinstance(column, np.ndarray)
                        else [column[i] for i in rows]
                        for name, column in desc.items()
                    },
                )

    plain = Region()
    return source.select(plain), stream_filter


def _run(
    options: GwasOptions, names: list, run_files: Optional[RunFiles], timer, works: list
) -> GwasRun:
    files = {}
    removed = {}
    with timer.stage("inputs"):
        source = open_source(*options.genotypes, options)
        is_dosage = getattr(source, "dosage", False)
        if options.min_info and not is_dosage:
            raise GwasError("--min-info needs dosage input (--bgen, --pfile or --vcf --dosage)")
        if options.distributed:
            from .distributed import check_available

            check_available(source)
        inputs = _align_samples(source, options, names)
        phenotypes = inputs.phenotypes
        for ph in phenotypes:
            if ph.binary and options.model not in ("glm", "wgr"):
                raise GwasError(
                    f"phenotype '{ph.name}' is case/control: --{options.model.split('-')[0]} "
                    f"takes quantitative phenotypes (use --glm, or --quantitative {ph.name} to "
                    "analyse it as quantitative)"
                )
        union = sorted(set().union(*(ph.index for ph in phenotypes)))
        identity = union == list(range(len(source.iids)))
        sample_sel = None if identity else union
        selection, stream_filter = _select_variants(source, options, removed)
        if selection.count == 0:
            raise GwasError(f"no variant of {source.path} lies in the selected region or lists")
    n_union = len(union)
    chunk = options.chunk_size or source.chunk_rows(n_union)

    scores = eigenvalues = None
    if options.pcs:
        from .pca import bfile_components, principal_components

        with timer.stage("pca"):
            if options.pcs_bfile is not None:
                scores, eigenvalues = bfile_components(
                    options.pcs_bfile,
                    [source.iids[j] for j in union],
                    options.pcs,
                    options.qc,
                    1 if options.model == "wgr" else options.threads,
                    options.seed,
                )
            elif options.model == "wgr":
                from .wgr import wgr_components

                scores, eigenvalues = wgr_components(
                    source, options.pcs, sample_sel, options.qc, options.seed, chunk
                )
            else:
                scores, eigenvalues = principal_components(
                    source, options.pcs, sample_sel, options.qc, options.threads, options.seed
                )
            if run_files is not None:
                fids = [source.fids[j] for j in union] if source.fids else None
                output.write_pcs(
                    run_files.path(output.EIGENVEC),
                    run_files.path(output.EIGENVAL),
                    fids,
                    [source.iids[j] for j in union],
                    scores,
                    eigenvalues,
                )
                files["eigenvec"] = run_files.final(output.EIGENVEC)
                files["eigenval"] = run_files.final(output.EIGENVAL)

    scan_threads = options.threads
    if options.workers is not None and not scan_threads:
        from .pca import _cpu_count

        scan_threads = max(1, _cpu_count() // options.workers)

    # One analysis per set of analysed samples: its design, its QC, one model for all its
    # quantitative phenotypes under least squares, one per other phenotype.
    parts = [ScanPart() for _ in phenotypes]
    wgr_run = None
    facts = [{} for _ in phenotypes]
    analyses = []
    groups: dict = {}
    for k, ph in enumerate(phenotypes):
        groups.setdefault(tuple(ph.index), []).append(k)
    position = {j: i for i, j in enumerate(union)}
    cache: dict = {}
    for index, members in groups.items():
        index = list(index)
        rows = np.array([position[j] for j in index], dtype=np.intp)
        group_scores = scores[rows] if scores is not None else None
        if options.model == "wgr" and not options.pcs:
            # Without --pcs, --wgr takes the leading components of its analysed samples'
            # genotypes as covariates of its own (korvex_gwas.wgr says why), computed per set of
            # analysed samples so that each phenotype gets the numbers of a run of it alone.
            from .wgr import STRUCTURE_COMPONENTS, wgr_components

            with timer.stage("pca"):
                group_scores = wgr_components(
                    source, STRUCTURE_COMPONENTS,
                    None if index == list(range(len(source.iids))) else index,
                    options.qc, options.seed, chunk, automatic=True,
                )[0]  # fmt: skip
        design, coded = _design(inputs, index, group_scores)
        if options.model == "wgr":
            from .wgr import WgrPhenotype, WgrRun

            if wgr_run is None:
                wgr_run = WgrRun(
                    options, source, run_files, works, len(phenotypes) == 1, options.firth
                )
            members_wgr = []
            for k in members:
                ph = phenotypes[k]
                facts[k] = {
                    "covariates": design.names[1:],
                    "covariate_levels": coded,
                    "model": options.model,
                }
                if ph.binary:
                    _require_logistic(ph.name)
                    facts[k]["firth"] = FIRTH_MODES[options.firth]
                members_wgr.append(WgrPhenotype(k, ph.name, ph.binary, ph.values[index]))
            context = _fit_context(
                members_wgr[0].values, design, source, index, options, chunk, scan_threads, cache
            )
            with timer.stage("wgr_step1"):
                extras = wgr_run.fit_group(
                    members_wgr, index, None if len(index) == n_union else rows, context, files
                )
            for k, extra in zip(members, extras):
                extra["wgr"]["components"] = {
                    "count": 0 if group_scores is None else int(group_scores.shape[1]),
                    "from": "--pcs" if options.pcs else "automatic",
                }
                facts[k].update(extra)
            continue
        models = []
        linear = [k for k in members if not phenotypes[k].binary and options.model == "glm"]
        if linear:
            ys = [phenotypes[k].values[index] for k in linear]
            models.append((LinearModel.fit(ys, design, scan_threads), linear))
        for k in members:
            ph = phenotypes[k]
            facts[k] = {"covariates": design.names[1:], "covariate_levels": coded}
            if k in linear:
                facts[k]["model"] = "linear"
                continue
            y = ph.values[index]
            if ph.binary:
                _require_logistic(ph.name)
                fitted = LogisticModel(y, design.columns, y == 1.0, options.firth, scan_threads)
                facts[k]["model"] = "logistic" if options.firth != "always" else "firth"
                facts[k]["firth"] = FIRTH_MODES[options.firth]
            else:
                context = _fit_context(
                    y, design, source, index, options, chunk, scan_threads, cache
                )
                with timer.stage("kinship"):
                    fitted, extra = TESTS[options.model].fit(context)
                facts[k]["model"] = options.model
                facts[k].update(extra)
            models.append((fitted, [k]))
        samples = None if len(index) == n_union else rows
        local = {k: i for i, k in enumerate(members)}  # the analysis' parts are its members'
        models = [(model, [local[k] for k in ks]) for model, ks in models]
        analyses.append(GroupAnalysis(models, [parts[k] for k in members], samples))

    with timer.stage("scan"):
        update, close = _progress_bar(options.progress, selection.count, "scan")
        try:
            if wgr_run is not None:
                parts = wgr_run.scan(sample_sel, selection, update, stream_filter)
            elif options.distributed:
                from .distributed import scan_on_dask

                done = scan_on_dask(
                    source,
                    sample_sel,
                    selection,
                    analyses,
                    options.qc,
                    chunk,
                    options.dask,
                    options.workers,
                    update,
                )
                parts = [done[k] for k in _part_order(analyses, parts)]
            elif (
                hasattr(source, "packed_blocks")
                and stream_filter is None
                and not options.qc.mac
                and options.qc.hwe is None
                and all(hasattr(m, "test_packed") for a in analyses for m, _ in a.models)
                and 4 * n_union >= len(source.iids)
            ):
                # A .bed under tests that work on the packed codes (least squares): no rows of
                # values are made; the next block is read while the current one is tested.
                # (The packed scan's cost follows the file's samples: for a small subset of them
                # decoding the subset is cheaper. --mac and --hwe need the decoded rows.)
                rows = options.chunk_size or packed_rows(len(source.iids))
                items = prefetched(source.packed_blocks(selection, rows))
                scan_packed(items, analyses, options.qc, sample_sel, update)
            else:
                # The reader decodes the next block on a thread of its own while the current one
                # is tested (the dosage readers on the scan's threads), so that reading and
                # testing overlap; the blocks and their order are those of a sequential read.
                if is_dosage:
                    blocks = source.blocks(sample_sel, selection, chunk, scan_threads)
                else:
                    blocks = source.blocks(sample_sel, selection, chunk)
                blocks = prefetched(blocks)
                if stream_filter is not None:
                    blocks = stream_filter(blocks)
                scan_blocks(blocks, analyses, options.qc, update)
        finally:
            close()
        read = parts[0].seen if parts else 0
        if not read:
            raise GwasError(
                f"no variant of {source.path} to test"
                + (" in the selected region or lists" if options.region or removed else "")
            )
        described = _DescribeOnce(source)
        tables = []
        for part in parts:
            tables.append(part.table(described))
            part.release_blocks()  # their numbers are in the table: one copy at a time

    run_summary = {
        "options": {
            "genotypes": source.path,
            "format": getattr(source, "format", source.kind),
            "phenotype_file": options.pheno,
            "phenotypes": [ph.name for ph in phenotypes],
            "covariate_file": options.covar,
            "model": options.model,
            "method": METHODS[options.model],
            "firth": FIRTH_MODES[options.firth],
            "case_control_coding": "0/1" if options.case_control_01 else "1/2",
            "pcs": options.pcs,
            "maf": options.qc.maf,
            "geno": options.qc.geno,
            "min_info": options.qc.min_info if is_dosage else None,
            "pcs_bfile": options.pcs_bfile,
            "mac": options.qc.mac,
            "hwe": options.qc.hwe,
            "hwe_modifiers": [
                m
                for m, on in (("midp", options.hwe_midp), ("keep-fewhet", options.hwe_keep_fewhet))
                if on
            ],
            "region": {
                "chr": options.chrom,
                "not_chr": options.not_chrom,
                "from_bp": options.from_bp,
                "to_bp": options.to_bp,
            },
            "keep": options.keep,
            "remove": options.remove,
            "extract": options.extract,
            "exclude": options.exclude,
            "dask": options.dask,
            "workers": options.workers,
            "seed": options.seed,
            "version": _version(),
        },
        "filters": {"samples": dict(inputs.filters), "variants": dict(removed)},
        "missing_calls": MISSING_RULE,
        **({"info": INFO_RULE} if is_dosage else {}),
    }
    results = []
    for k, ph in enumerate(phenotypes):
        part, table = parts[k], tables[k]
        fact = {
            "phenotype": ph.name,
            "kind": "case/control" if ph.binary else "quantitative",
            **facts[k],
            "samples": ph.counts,
            "variants": {
                "read": part.seen,
                "failed_geno": part.failed_geno,
                "failed_maf": part.failed_maf,
                "failed_mac": part.failed_mac,
                "failed_hwe": part.failed_hwe,
                **(_dosage_counts(source, part) if is_dosage else {}),
                "tested": len(table["P"]),
                "with_p_value": int(np.count_nonzero(np.isfinite(table["P"]))),
            },
            "lambda_gc": lambda_gc(table["P"]),
        }
        result = GwasResult(table, fact, {})
        fact["top_hits"] = result.top(TOP_HITS)
        results.append(result)

    single = len(results) == 1
    summary = dict(run_summary)
    if single:
        summary["options"]["phenotype"] = phenotypes[0].name
        summary["options"]["covariates"] = results[0].summary["covariates"]
        summary.update({k: v for k, v in results[0].summary.items() if k != "phenotype"})
    summary["phenotypes"] = [dict(r.summary) for r in results]
    run = GwasRun(results, summary, files)
    thinned = [None] * len(results)
    pca = None
    if scores is not None:
        from .report import PcaReport

        pca = PcaReport([source.iids[j] for j in union], scores, eigenvalues)
    if run_files is not None:
        if options.plots or options.report:
            from .thinning import thin_manhattan

            thinned = [
                thin_manhattan(r.table["CHROM"], r.table["POS"], r.table["P"]) for r in results
            ]
        _write_outputs(run, run_files, options, timer, thinned, pca, single)
    summary["seconds"] = timer.total()
    for k, result in enumerate(results):
        result.summary = {**run_summary, **result.summary}
        result.summary["files"] = dict(result.files)
        summary["phenotypes"][k]["files"] = {
            key: path for key, path in result.files.items() if key in ("table", "manhattan", "qq")
        }
    if run_files is not None:
        output.write_json(run_files.path(output.SUMMARY), summary)
        if options.report:
            _write_report(run, run_files, thinned, pca)
    return run


class _DescribeOnce:
    """source.describe for the tables of one run: phenotypes tested on the same sites (those of
    one set of analysed samples) get the description columns made once and share them (the same
    lists and arrays in each table, which the table writer then makes as text once); likewise
    their A1 column, which follows the orientation of the rows (a1)."""

    def __init__(self, source):
        self._source = source
        self._index = None
        self._columns = None
        self._a1 = None

    def a1(self, flip: np.ndarray, ref: list, alt: list) -> list:
        """ALT where `flip`, else REF, of the described rows (`ref`, `alt` their columns)."""
        key = (self._index, flip.tobytes())
        if self._a1 is None or self._a1[0][0] is not key[0] or self._a1[0][1] != key[1]:
            refs, alts = np.empty(len(ref), dtype=object), np.empty(len(alt), dtype=object)
            refs[:], alts[:] = ref, alt
            self._a1 = (key, np.where(flip, alts, refs).tolist())
        return self._a1[1]

    def describe(self, index: np.ndarray) -> dict:
        if self._index is None or not np.array_equal(self._index, index):
            self._index, self._columns = index, self._source.describe(index)
        return dict(self._columns)


def _fit_context(y, design, source, index, options, chunk, scan_threads, cache):
    """The FitContext of one phenotype's model: its samples (None when all of the source's)."""
    return FitContext(
        y,
        design,
        source,
        index if len(index) != len(source.iids) else None,
        options.qc,
        chunk,
        scan_threads,
        lambda total, what: _progress_bar(options.progress, total, what),
        cache,
        options.memory << 20,
    )


def _require_logistic(name: str):
    try:
        from . import logistic  # noqa: F401
    except ImportError:
        raise GwasError(
            f"phenotype '{name}' is case/control, and this build has no logistic scan; "
            f"--quantitative {name} analyses it by least squares"
        ) from None


def _part_order(analyses, parts) -> list:
    """Positions, in the flat list of parts the analyses hold, of each phenotype's part."""
    flat = [part for analysis in analyses for part in analysis.parts]
    return [next(i for i, p in enumerate(flat) if p is part) for part in parts]


def _dosage_counts(source, part) -> dict:
    """The dosage input's own variant counts: --min-info failures, and the variants that were
    not read (more than two alleles; VCF lines without the dosage field)."""
    counts = {"failed_info": part.failed_info}
    counts["skipped_multiallelic"] = getattr(source, "skipped_multiallelic", 0)
    skipped = getattr(source, "skipped", None)
    if skipped is not None:
        counts["skipped_no_field"], counts["skipped_multiallelic"] = skipped
    return counts


# Summary entries that describe one phenotype's analysis; the others describe the run.
PHENOTYPE_FACTS = (
    "kind",
    "model",
    "firth",
    "covariates",
    "covariate_levels",
    "samples",
    "variants",
    "lambda_gc",
    "kinship_variants",
    "null_model",
    "loco",
    "wgr",
)


def _write_report(run, run_files, thinned, pca):
    """The HTML report, written after every other file so that it shows the whole summary."""
    from .report import PhenotypeReport, write_report

    summary = run.summary
    facts_of = PHENOTYPE_FACTS + ("top_hits", "files", "phenotypes", "phenotype")
    report_run = {
        "version": summary["options"].get("version"),
        **{k: v for k, v in summary.items() if k not in facts_of},
    }
    phenotypes = []
    for result, thin in zip(run, thinned):
        facts = {k: result.summary[k] for k in PHENOTYPE_FACTS if k in result.summary}
        facts["missing_calls"] = summary["missing_calls"]
        phenotypes.append(PhenotypeReport(result.name, result.table, facts, thin))
    title = f"korvex-gwas report: {run_files.name}"
    write_report(run_files.path(output.REPORT), report_run, phenotypes, pca, title)


def _write_outputs(run, run_files, options, timer, thinned, pca, single):
    """Each phenotype's table and plots, and the PCA plot, into the run's staging folder (the
    summary and the report are written last, by the caller)."""
    shared = run.files
    stems = ["" if single else f".{result.name}" for result in run]
    suffixes = [stem + (output.TABLE_GZ if options.compress else output.TABLE) for stem in stems]
    with timer.stage("write"):
        # Written together: the tables of one set of analysed samples make the text of their
        # variants' description once.
        output.write_tables(
            [(run_files.path(suffix), result.table) for suffix, result in zip(suffixes, run)],
            options.compress,
            options.threads,
        )
    for result, thin, stem, suffix in zip(run, thinned, stems, suffixes):
        table = result.table
        own = {"table": run_files.final(suffix)}
        if options.plots:
            from . import plots as draw

            title = f"{result.name} ({result.summary['model']}, n = {result.summary['samples']['analysed']})"
            with timer.stage("plots"):
                draw.manhattan(
                    run_files.path(stem + output.MANHATTAN),
                    table["CHROM"],
                    table["POS"],
                    table["P"],
                    title,
                    thin,
                )
                draw.qq(
                    run_files.path(stem + output.QQ), table["P"], result.summary["lambda_gc"], title
                )
            own["manhattan"] = run_files.final(stem + output.MANHATTAN)
            own["qq"] = run_files.final(stem + output.QQ)
        result.files = own
        for key, path in own.items():
            shared[key if single else f"{result.name}.{key}"] = path
    if options.plots and pca is not None:
        from . import plots as draw

        with timer.stage("plots"):
            draw.pca(
                run_files.path(output.PCA), pca.scores, pca.eigenvalues, "principal components"
            )
        shared["pca"] = run_files.final(output.PCA)
    if options.report:
        shared["report"] = run_files.final(output.REPORT)
    shared["summary"] = run_files.final(output.SUMMARY)
    run.summary["files"] = dict(shared)
    for result in run:
        result.files.update(
            {
                k: v
                for k, v in shared.items()
                if k in ("eigenvec", "eigenval", "pca", "report", "summary")
            }
        )
