"""Per-block work of the scan: call counts, --maf/--geno, the mean fill, and the association test.

Everything here is a function of one block of sites and of the prepared model, so a scan gives
the same numbers whether it runs over one reader in this process or over pieces of the variant
list on Dask workers.
"""

from __future__ import annotations

import itertools
import math
import queue
import threading
from dataclasses import dataclass, field
from typing import Optional

import numpy as np

import korvex

from .genotypes import DESCRIPTION, Region

MISSING_RULE = (
    "missing calls are replaced by the mean dosage of the non-missing calls of the "
    "analysed samples at that variant; A1_FREQ and OBS_CT count the non-missing calls "
    "only"
)

INFO_RULE = (
    "INFO is plink2's MACH_R2: the variance of the non-missing dosages of the analysed samples "
    "over 2p(1-p), p the ALT frequency among them; NA for a monomorphic variant"
)


@dataclass(frozen=True)
class QcRule:
    """--geno, --maf, --mac, --hwe and (dosage input) --min-info, judged over the analysed
    samples, in that order (a variant is counted under the first filter it fails). --hwe: the
    exact test's p-value threshold (None: no test), with plink2's midp and keep-fewhet
    modifiers."""

    maf: float = 0.0
    geno: float = 1.0
    min_info: float = 0.0
    mac: float = 0.0
    hwe: Optional[float] = None
    hwe_midp: bool = False
    hwe_keep_fewhet: bool = False


@dataclass
class Prepared:
    """One block after QC: which rows pass, the call statistics of every row, and the filled
    genotypes of the passing rows."""

    keep: np.ndarray  # bool per row
    count: np.ndarray  # non-missing calls per row
    freq: np.ndarray  # A1 frequency among the non-missing calls (NaN when there are none)
    filled: np.ndarray  # float32 (passing rows, samples), missing calls replaced by the row mean
    failed_geno: int
    failed_maf: int
    info: Optional[np.ndarray] = None  # dosage input: imputation quality per row
    failed_info: int = 0
    failed_mac: int = 0
    failed_hwe: int = 0
    missing: Optional[np.ndarray] = None  # bool (passing rows, samples) where a call is missing


def mach_r2(count: np.ndarray, total: np.ndarray, squares: np.ndarray) -> np.ndarray:
    """Imputation quality of dosages as plink2 reports it (MACH_R2, the 'INFO' of most
    pipelines): the variance of the non-missing dosages over the variance 2p(1-p) that allele
    frequency p would give under Hardy-Weinberg equilibrium. NaN where p is 0 or 1 or nothing is
    observed."""
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = total / count
        p = mean / 2.0
        r2 = (squares / count - mean * mean) / (2.0 * p * (1.0 - p))
    r2[(count == 0) | (p <= 0.0) | (p >= 1.0)] = np.nan
    return r2


def call_qc(n: int, n_missing: np.ndarray, count: np.ndarray, total: np.ndarray, qc: QcRule):
    """--geno and --maf of rows with `n_missing` missing and `count` non-missing calls out of
    `n` analysed samples, whose non-missing calls sum to `total`: (pass_geno, pass_maf, A1
    frequency among the non-missing calls, their mean, 0 where none is observed)."""
    pass_geno = n_missing / n <= qc.geno
    with np.errstate(invalid="ignore", divide="ignore"):
        freq = total / (2.0 * count)
        mean = np.where(count > 0, total / count, 0.0)
    maf = np.minimum(freq, 1.0 - freq)
    pass_maf = (maf >= qc.maf) | ((count == 0) & (qc.maf <= 0))
    return pass_geno, pass_maf, freq, mean


def prepare(
    values: np.ndarray, qc: QcRule, dosage: bool = False, need_missing: bool = False
) -> Prepared:
    """`values`: float32 (rows, samples), -9 for a missing call; filled in place. `dosage`: the
    values are dosages, summed in 64 bits, with their imputation quality (INFO) checked against
    --min-info. `need_missing`: keep which calls were missing (Prepared.missing) for dosage input
    too (calls always have it)."""
    n = values.shape[1]
    info = p_hwe = missing = None
    if dosage:
        values = np.require(values, np.float32, ["C", "A", "W"])
        if need_missing or qc.hwe is not None:
            missing = values < 0
        if qc.hwe is not None:
            p_hwe = hwe_p_values(values, missing, qc)  # on the hard calls, before the fill
        # One native pass: counts, sums and sums of squares in 64 bits, and the mean fill.
        from ._native import dosage_row_stats

        observed, total, squares = dosage_row_stats(values, True)
        count = observed.astype(np.int64)
        n_missing = n - count
        info = mach_r2(count, total, squares)
    else:
        missing = values < 0
        if qc.hwe is not None:
            p_hwe = hwe_p_values(values, missing, qc)
        n_missing = np.count_nonzero(missing, axis=1)
        count = n - n_missing
        # The calls are small integers and -9, so their float32 sum is exact while it stays below
        # 2^24; adding 9 per missing call leaves the sum of the non-missing calls.
        total = values.sum(axis=1, dtype=np.float32 if 9 * n < 1 << 24 else np.float64)
        total = total.astype(np.float64) + 9.0 * n_missing
    pass_geno, pass_maf, freq, mean = call_qc(n, n_missing, count, total, qc)
    keep = pass_geno & pass_maf
    failed_mac = failed_hwe = failed_info = 0
    if qc.mac > 0:
        # Minor allele count: the dosage of the less frequent allele over the non-missing calls.
        mac = np.minimum(total, 2.0 * count - total)
        pass_mac = mac >= qc.mac
        failed_mac = int(np.count_nonzero(keep & ~pass_mac))
        keep &= pass_mac
    if p_hwe is not None:
        pass_hwe = ~(p_hwe < qc.hwe)
        failed_hwe = int(np.count_nonzero(keep & ~pass_hwe))
        keep &= pass_hwe
    if info is not None and qc.min_info > 0:
        # An undefined quality (a monomorphic variant) does not pass a threshold.
        pass_info = info >= qc.min_info
        failed_info = int(np.count_nonzero(keep & ~pass_info))
        keep &= pass_info
    all_kept = keep.all()
    missing_kept = None
    if missing is not None:
        missing_kept = missing if all_kept else missing[keep]
    if not dosage and n_missing.any():
        # The mean of the non-missing calls, computed in 64 bits and rounded once to 32.
        np.copyto(values, mean.astype(np.float32)[:, None], where=missing)
    filled = values if all_kept else values[keep]
    return Prepared(
        keep,
        count,
        freq,
        filled,
        int(np.count_nonzero(~pass_geno)),
        int(np.count_nonzero(pass_geno & ~pass_maf)),
        info,
        failed_info,
        failed_mac,
        failed_hwe,
        missing_kept,
    )


def genotype_counts(values: np.ndarray, missing: np.ndarray):
    """(hom A1, het, hom other) counts per row, over hard calls: a dosage within 0.1 of 2, 1 or
    0 (plink2's hard-call threshold); other dosages and missing calls are not counted."""
    present = ~missing
    hom_a1 = np.count_nonzero(present & (values >= 1.9), axis=1)
    het = np.count_nonzero(present & (values > 0.9) & (values < 1.1), axis=1)
    hom_other = np.count_nonzero(present & (values <= 0.1), axis=1)
    return hom_a1, het, hom_other


def hwe_p_values(values: np.ndarray, missing: np.ndarray, qc: QcRule) -> np.ndarray:
    """The Hardy-Weinberg exact test p-value of every row (before the mean fill)."""
    from . import _native

    hom_a1, het, hom_other = genotype_counts(values, missing)
    return _native.hwe_exact(
        het.astype(np.int64),
        hom_a1.astype(np.int64),
        hom_other.astype(np.int64),
        midp=qc.hwe_midp,
        keep_fewhet=qc.hwe_keep_fewhet,
    )


class _ShippedArrays:
    """Arrays unpickled on a Dask worker may sit at any byte offset of the message; the scans read
    them in place as doubles, so unaligned ones are copied when the model arrives."""

    def __setstate__(self, state):
        self.__dict__.update(
            {
                k: v.copy() if isinstance(v, np.ndarray) and not v.flags.aligned else v
                for k, v in state.items()
            }
        )


# ---- association tests -----------------------------------------------------------------------
#
# A test is chosen by name (TESTS, the --glm / --lmm options). Its `fit` prepares, once per run, a
# model of the phenotype on the covariates; the model is a picklable object (it ships to Dask
# workers) whose `test(g)` gives the result columns it names in `columns` for the rows of
# mean-filled genotypes g (float32, markers x analysed samples), in the table's order.


@dataclass
class FitContext:
    """What a test may use to fit its null model: the phenotype (raw values over the analysed
    samples), the covariate design (design.Design), and for tests that read the genotypes
    themselves (a kinship matrix) the source, the samples to read, the QC rule and block size,
    plus threads and a progress-bar factory (progress(total, what) -> (update, close))."""

    y: np.ndarray
    design: object
    source: object
    samples: Optional[list]
    qc: "QcRule"
    chunk: int
    threads: int
    progress: object
    cache: Optional[dict] = None  # shared by the fits of one run (the kinship per sample set)
    memory: Optional[int] = None  # bytes of per-chromosome kinship sums kept in memory (LOCO)


@dataclass
class GlmModel(_ShippedArrays):
    """Least squares of y on [X | marker] through glmf32; X holds the intercept. BETA and SE are
    multiplied by `scale` (the phenotype's, when y was standardised)."""

    y: np.ndarray
    x: np.ndarray
    ixx: np.ndarray
    threads: int = 0
    scale: float = 1.0
    columns = ("BETA", "SE", "P")

    @classmethod
    def fit(cls, y, design, threads: int = 0) -> "GlmModel":
        """The model of a standardised phenotype `y` (design.Scaled) on a design whose basis is
        orthonormal, so that X'X is the identity."""
        q = design.basis.shape[1]
        return cls(y.values, design.basis, np.eye(q), threads, y.scale)

    def test(self, g: np.ndarray) -> dict:
        out = korvex.glmf32(self.y, self.x, self.ixx, g, threads=self.threads)
        return {"BETA": out[:, 0] * self.scale, "SE": out[:, 1] * self.scale, "P": out[:, -1]}

    def test_packed(self, block, rows: np.ndarray, fill: np.ndarray, samples) -> dict:
        """The same test on rows `rows` of a packed .bed block (PackedBlock) over the file
        samples `samples` (None: all), a missing call of rows[k] counted as fill[k]: the sums
        come from the 2-bit codes, no row of values is made."""
        resid = self.__dict__.get("_resid")
        if resid is None:
            # The phenotype after the covariates, shared by every block.
            resid = self.y - self.x @ (self.x.T @ self.y)
            resid = self.__dict__["_resid"] = np.ascontiguousarray(resid[:, None])
        out = block.linear(rows, fill, self.x, resid, samples, threads=self.threads)[:, 0, :]
        return {"BETA": out[:, 0] * self.scale, "SE": out[:, 1] * self.scale, "P": out[:, 2]}


def residualise(basis: np.ndarray, y: np.ndarray) -> np.ndarray:
    """y minus its projection on the columns of the orthonormal `basis`, one vector at a time (so
    that a phenotype's residual does not depend on the others scanned beside it)."""
    return y - basis @ (basis.T @ y)


@dataclass
class LinearModel(_ShippedArrays):
    """Least squares of one or more phenotypes that share their samples and covariates
    (korvex_gwas._native.linear_scan): `basis` the orthonormal covariate basis (n x q, intercept
    included), `resid` the standardised phenotypes residualised on it (n x p), `scales` the
    phenotypes' scales (BETA and SE are multiplied by them). Each marker's covariate projection
    is computed once for all the phenotypes; each phenotype's numbers are bitwise those of a
    scan of that phenotype alone."""

    basis: np.ndarray
    resid: np.ndarray
    scales: np.ndarray
    threads: int = 0
    columns = ("BETA", "SE", "P")

    @classmethod
    def fit(cls, ys: list, design, threads: int = 0) -> "LinearModel":
        """The model of the phenotypes `ys` (raw values over the design's samples)."""
        from .design import standardise

        scaled = [standardise(y) for y in ys]
        resid = np.empty((design.n, len(ys)))
        for k, y in enumerate(scaled):
            resid[:, k] = residualise(design.basis, y.values)
        return cls(design.basis, resid, np.array([y.scale for y in scaled]), threads)

    def test_all(self, g: np.ndarray) -> list:
        """One result dict per phenotype."""
        from . import _native

        out = _native.linear_scan(g, self.basis, self.resid, threads=self.threads)
        return self._per_phenotype(out)

    def _per_phenotype(self, out: np.ndarray) -> list:
        """The scan's (rows, phenotypes, 3) results as one dict of columns per phenotype, BETA
        and SE scaled back to the phenotype's units: one copy into phenotype-major order, so
        that each column is contiguous and scaled in place."""
        cols = np.ascontiguousarray(out.transpose(1, 2, 0))
        cols[:, :2, :] *= self.scales[:, None, None]
        return [{"BETA": c[0], "SE": c[1], "P": c[2]} for c in cols]

    def test(self, g: np.ndarray) -> dict:
        return self.test_all(g)[0]

    def test_packed(self, block, rows: np.ndarray, fill: np.ndarray, samples) -> list:
        """test_all on rows `rows` of a packed .bed block (PackedBlock) over the file samples
        `samples` (None: all), a missing call of rows[k] counted as fill[k]: the sums come from
        the 2-bit codes, no row of values is made."""
        basis = self.__dict__.get("_basis")
        if basis is None:
            basis = self.__dict__["_basis"] = np.ascontiguousarray(self.basis)
            self.__dict__["_resid"] = np.ascontiguousarray(self.resid)
        out = block.linear(
            rows, fill, basis, self.__dict__["_resid"], samples, threads=self.threads
        )
        return self._per_phenotype(out)


# plink2's FIRTH? column: Y where Firth's regression produced (or failed on) the row.
_FIRTH_FLAG = np.array(["N", "Y"], dtype=object)


@dataclass
class LogisticModel(_ShippedArrays):
    """Logistic regression of a 0/1 phenotype `y` on the design `x` (n x q: the intercept and the
    standardised covariates) plus the marker, with Firth's regression as plink2's --glm decides
    (`mode`: fallback, always, never). `cases`: which samples are cases (the table counts the
    cases and controls with a call at each variant). `offset`: added to the linear predictor."""

    y: np.ndarray
    x: np.ndarray
    cases: np.ndarray
    mode: str = "fallback"
    threads: int = 0
    offset: Optional[np.ndarray] = None
    # The scan adds CASE_CT and CTRL_CT to test()'s columns; a block where no variant passes QC
    # names the same columns, so the table keeps them whichever block comes last.
    columns = ("CASE_CT", "CTRL_CT", "FIRTH?", "BETA", "SE", "P", "ERRCODE")

    def test(self, g: np.ndarray) -> dict:
        from .logistic import logistic_scan

        res = logistic_scan(
            self.y, self.x, g, offset=self.offset, mode=self.mode, threads=self.threads
        )
        return {
            "FIRTH?": _FIRTH_FLAG[res.firth.astype(np.intp)].tolist(),
            "BETA": res.beta,
            "SE": res.se,
            "P": res.p,
            "ERRCODE": res.error_names().tolist(),
        }


@dataclass
class LmmModel(_ShippedArrays):
    """A mixed model in the eigenbasis of the kinship matrix: s its eigenvalues, u its
    eigenvectors (columns, float32, C order), xrot = u'X and yrot = u'y (from the float64
    eigenvectors). log10_lambda None: the variance ratio is estimated per marker by REML in
    [low, high] (and reported as LAMBDA); otherwise that fixed ratio is used.

    The markers are rotated in float32 (the rotated markers are handed to the scans in float32
    anyway): the product of the genotypes and the eigenvectors is the scan's largest cost, and
    single precision halves it. On 6,000 samples it moved BETA by at most 2.2e-6 of its SE, SE by
    3e-8 and P by 7e-6 relative to the same scan rotated in float64."""

    s: np.ndarray
    u: np.ndarray
    xrot: np.ndarray
    yrot: np.ndarray
    log10_lambda: Optional[float] = None
    low: float = -5.0
    high: float = 5.0
    threads: int = 0
    scale: float = 1.0  # BETA and SE are multiplied by it (the phenotype's scale)

    @property
    def columns(self) -> tuple:
        return ("BETA", "SE", "P") + (("LAMBDA",) if self.log10_lambda is None else ())

    def test(self, g: np.ndarray) -> dict:
        grot = np.ascontiguousarray(np.asarray(g, dtype=np.float32) @ self.u)
        if self.log10_lambda is None:
            out, lam = korvex.lmm_reml_chunk_f32(
                self.s, self.xrot, self.yrot, self.low, self.high, grot, threads=self.threads
            )
        else:
            out = korvex.lmm_assoc_chunk_f32(
                self.s, self.xrot, self.yrot, self.log10_lambda, grot, threads=self.threads
            )
            lam = None
        beta, se, p = out[:, 0] * self.scale, out[:, 1] * self.scale, out[:, 2].copy()
        # A marker without variation carries no information (the weighted fit would only see the
        # ridge that keeps it solvable); a fit that failed has no p-value either, whatever the
        # scan's placeholder.
        constant = g.max(axis=1) == g.min(axis=1) if len(g) else np.zeros(0, bool)
        beta[constant] = se[constant] = math.nan
        p[np.isnan(beta) | np.isnan(se)] = math.nan
        result = {"BETA": beta, "SE": se, "P": p}
        if lam is not None:
            lam = lam.copy()
            lam[constant] = math.nan
            result["LAMBDA"] = lam
        return result


class GlmTest:
    """--glm on a quantitative phenotype: least squares with Student-t p-values (LinearModel)."""

    def fit(self, ctx: FitContext):
        return LinearModel.fit([ctx.y], ctx.design, ctx.threads), {}


@dataclass(frozen=True)
class LmmTest:
    """--lmm: a mixed model whose kinship matrix comes from every variant of the source that
    passes QC; the variance ratio per marker by REML, or once under the null model (`fixed`).
    `loco`: each chromosome's variants are tested with the kinship matrix of the other
    chromosomes (one eigendecomposition per tested chromosome, made as the scan reaches it)."""

    fixed: bool
    loco: bool = False

    def fit(self, ctx: FitContext):
        from .design import standardise
        from .lmm import mixed_model

        y = standardise(ctx.y)
        if self.loco:
            return self._fit_loco(ctx, y)
        key = ("kinship", None if ctx.samples is None else tuple(ctx.samples))
        if ctx.cache is not None and key in ctx.cache:
            k, used = ctx.cache[key]
        else:
            from .lmm import kinship

            k, used = self._pass(ctx, lambda blocks, update: kinship(
                blocks, ctx.qc, ctx.design.n, update, ctx.threads))  # fmt: skip
            if ctx.cache is not None:
                ctx.cache[key] = (k, used)
        fitted = mixed_model(k, ctx.design.basis, y.values, self.fixed, ctx.threads, scale=y.scale)
        extra = {"kinship_variants": used}
        if fitted.log10_lambda is not None:
            extra["null_model"] = {
                "log10_lambda": fitted.log10_lambda,
                "lambda": 10.0**fitted.log10_lambda,
            }
        return fitted, extra

    @staticmethod
    def _pass(ctx: FitContext, work):
        """work(blocks, update) over every site of the source, read one block ahead."""
        update, close = ctx.progress(ctx.source.n_sites, "kinship")
        try:
            blocks = prefetched(
                ctx.source.blocks(ctx.samples, ctx.source.select(Region()), ctx.chunk)
            )
            return work(blocks, update)
        finally:
            close()

    def _fit_loco(self, ctx: FitContext, y):
        from .lmm import LocoKinship, LocoLmmModel, chromosome_sums

        site_names = site_chrom = None
        if ctx.source.seekable:
            from .wgr import site_chromosomes

            site_names, site_chrom = site_chromosomes(ctx.source)

        def chroms_of(block):
            if block.index is not None and site_chrom is not None:
                return [site_names[c] for c in site_chrom[np.asarray(block.index)].tolist()]
            return list(block.desc["CHROM"])

        key = ("loco-kinship", None if ctx.samples is None else tuple(ctx.samples))
        if ctx.cache is not None and key in ctx.cache:
            kin = ctx.cache[key]
        else:
            sums = self._pass(ctx, lambda blocks, update: chromosome_sums(
                blocks, ctx.qc, ctx.design.n, chroms_of, update, ctx.threads, ctx.memory))  # fmt: skip
            kin = LocoKinship(sums)
            if ctx.cache is not None:
                ctx.cache[key] = kin
        model = LocoLmmModel(kin, ctx.design.basis, y.values, self.fixed, ctx.threads, y.scale,
                             site_chrom, site_names)  # fmt: skip
        model.facts["kinship_chromosomes"] = list(kin.sums.names)
        # The per-chromosome entries are filled in as the scan reaches each chromosome.
        return model, {"kinship_variants": kin.sums.used, "loco": model.facts}


# The tests by the name the options use.
TESTS = {
    "glm": GlmTest(),
    "lmm": LmmTest(fixed=False),
    "lmm-fixed": LmmTest(fixed=True),
    "lmm-loco": LmmTest(fixed=False, loco=True),
    "lmm-fixed-loco": LmmTest(fixed=True, loco=True),
}


# ---- the scan --------------------------------------------------------------------------------


@dataclass
class PackedQc:
    """--geno and --maf of a packed block over some samples: the rows that pass (`keep`, `rows`),
    their fill (float32 mean of the non-missing calls), A1 frequencies and call counts."""

    keep: np.ndarray
    rows: np.ndarray
    fill: np.ndarray
    freq: np.ndarray
    count: np.ndarray
    failed_geno: int
    failed_maf: int


def packed_qc(item, qc: QcRule, samples: Optional[np.ndarray]) -> PackedQc:
    """The QC of a packed block (PackedItem) over the file samples `samples` (None: all), from
    its call counts (--mac and --hwe are not judged here: runs with them read decoded rows)."""
    calls = item.block.counts(samples)
    n = item.n_samples if samples is None else len(samples)
    n_missing = calls[:, 0]
    count = n - n_missing
    total = (calls[:, 1] + 2 * calls[:, 2]).astype(np.float64)
    pass_geno, pass_maf, freq, mean = call_qc(n, n_missing, count, total, qc)
    keep = pass_geno & pass_maf
    rows = np.flatnonzero(keep)
    return PackedQc(
        keep,
        rows,
        mean[rows].astype(np.float32),
        freq,
        count,
        int(np.count_nonzero(~pass_geno)),
        int(np.count_nonzero(pass_geno & ~pass_maf)),
    )


def case_counts(missing: np.ndarray, cases: np.ndarray) -> dict:
    """CASE_CT and CTRL_CT of rows whose missing calls are `missing` (rows x samples)."""
    present = ~missing
    return {
        "CASE_CT": np.count_nonzero(present[:, cases], axis=1),
        "CTRL_CT": np.count_nonzero(present[:, ~cases], axis=1),
    }


# Result columns that hold counts (whole numbers) or texts rather than real numbers.
COUNT_COLUMNS = ("OBS_CT", "CASE_CT", "CTRL_CT")
TEXT_COLUMNS = ("FIRTH?", "ERRCODE")


@dataclass
class ScanPart:
    """The tested variants of some blocks. Rows read with site indices keep them (`index`), and
    the description columns are filled in at the end from the source; rows of a stream carry
    their description (`desc`: one dict of DESCRIPTION columns per block)."""

    index: list = field(default_factory=list)
    desc: list = field(default_factory=list)
    a1: list = field(default_factory=list)
    stats: list = field(default_factory=list)  # per block: dict of A1_FREQ, OBS_CT, the model's
    columns: tuple = ()  # the model's result columns
    seen: int = 0
    failed_geno: int = 0
    failed_maf: int = 0
    failed_info: int = 0
    a1_is_alt: bool = False  # the blocks name no A1: it is each site's ALT allele
    failed_mac: int = 0
    failed_hwe: int = 0
    # Packed blocks: per block, whether each tested row counts the ALT allele (else REF)
    a1_flip: list = field(default_factory=list)

    def add(
        self,
        block,
        model,
        qc: QcRule,
        values: Optional[np.ndarray] = None,
        prep: Optional[Prepared] = None,
        result: Optional[dict] = None,
    ):
        """Tests the rows of `block` that pass QC; `values`: the block's values over the
        analysed samples when they are not block.values (filled in place either way). A group
        of phenotypes passes the block's `prep` (its QC, made once) and this phenotype's
        `result` of the model. Dosage blocks add INFO and may leave A1 to the ALT column."""
        cases = getattr(model, "cases", None)
        if prep is None:
            dosage = getattr(block, "dosage", False)
            values = block.values if values is None else values
            prep = prepare(values, qc, dosage, cases is not None)
        self.seen += len(prep.keep)
        self.failed_geno += prep.failed_geno
        self.failed_maf += prep.failed_maf
        self.failed_mac += prep.failed_mac
        self.failed_hwe += prep.failed_hwe
        self.failed_info += prep.failed_info
        self.columns = tuple(result) if result is not None else tuple(model.columns)
        rows = np.flatnonzero(prep.keep)
        if not len(rows):
            return
        if result is None and hasattr(model, "test_block"):  # needs the rows' chromosomes (LOCO)
            result = model.test_block(block, rows, prep.filled)
            if cases is not None:
                result = {**case_counts(prep.missing, cases), **result}
        elif result is None:
            result = model.test(prep.filled)
        if block.index is not None:
            self.index.append(np.asarray(block.index)[rows])
        else:
            self.desc.append(
                {
                    name: column[rows]
                    if isinstance(column, np.ndarray)
                    else [column[i] for i in rows]
                    for name, column in block.desc.items()
                }
            )
        if block.a1 is None:
            self.a1_is_alt = True
        else:
            self.a1 += [block.a1[i] for i in rows]
        info = {"INFO": prep.info[rows]} if prep.info is not None else {}
        self.stats.append(
            {"A1_FREQ": prep.freq[rows], **info, "OBS_CT": prep.count[rows], **result}
        )

    def add_packed(self, item, model, qc: QcRule, samples: Optional[np.ndarray]):
        """Tests the rows of a packed block (PackedItem) that pass QC over the file samples
        `samples` (increasing; None: all), as `add` does with the decoded rows: the same counts,
        the same fill (the mean of the non-missing calls, rounded to float32) and the same test
        through model.test_packed."""
        calls = packed_qc(item, qc, samples)
        result = None
        if len(calls.rows):
            result = model.test_packed(item.block, calls.rows, calls.fill, samples)
        self.add_packed_result(item, model, calls, result)

    def add_packed_result(self, item, model, calls: "PackedQc", result: Optional[dict]):
        """Records a packed block's QC counts and the test `result` of its rows that pass."""
        self.seen += len(calls.keep)
        self.failed_geno += calls.failed_geno
        self.failed_maf += calls.failed_maf
        self.columns = tuple(result) if result is not None else tuple(model.columns)
        rows = calls.rows
        if not len(rows):
            return
        self.index.append(item.index[rows])
        self.a1_flip.append(item.block.flip[rows].astype(bool))
        self.stats.append({"A1_FREQ": calls.freq[rows], "OBS_CT": calls.count[rows], **result})

    def merge(self, other: "ScanPart"):
        self.index += other.index
        self.desc += other.desc
        self.a1 += other.a1
        self.a1_flip += other.a1_flip
        self.stats += other.stats
        self.columns = other.columns or self.columns
        self.seen += other.seen
        self.failed_geno += other.failed_geno
        self.failed_maf += other.failed_maf
        self.failed_info += other.failed_info
        self.a1_is_alt |= other.a1_is_alt
        self.failed_mac += other.failed_mac
        self.failed_hwe += other.failed_hwe

    def release_blocks(self):
        """Drops the blocks' rows (after `table` made them one table); the counts stay."""
        self.index, self.desc, self.a1, self.stats, self.a1_flip = [], [], [], [], []

    def table(self, source) -> dict:
        """The results table as columns: the description (from `source.describe` for rows read
        with site indices), A1, A1_FREQ, OBS_CT and the model's columns."""
        if self.index:
            table = source.describe(np.concatenate(self.index))
        else:
            table = {
                name: list(itertools.chain.from_iterable(part[name] for part in self.desc))
                for name in DESCRIPTION
            }
        table = {name: table[name] for name in DESCRIPTION}
        table["POS"] = np.asarray(table["POS"], dtype=np.int64)
        if self.a1_flip:
            flip = np.concatenate(self.a1_flip)
            if hasattr(source, "a1"):  # made once for the tables of one run
                table["A1"] = source.a1(flip, table["REF"], table["ALT"])
            else:
                table["A1"] = [
                    a if f else r for f, r, a in zip(flip.tolist(), table["REF"], table["ALT"])
                ]
        else:
            table["A1"] = list(table["ALT"]) if self.a1_is_alt else self.a1
        info = ("INFO",) if self.stats and "INFO" in self.stats[0] else ()
        for name in ("A1_FREQ",) + info + ("OBS_CT",) + self.columns:
            parts = [block[name] for block in self.stats]
            if name in TEXT_COLUMNS:
                table[name] = list(itertools.chain.from_iterable(parts))
                continue
            dtype = np.int64 if name in COUNT_COLUMNS else np.float64
            table[name] = (
                np.concatenate(parts).astype(dtype, copy=False) if parts else np.zeros(0, dtype)
            )
        return table


@dataclass
class Analysis:
    """One phenotype's scan: its model and the part it fills. `samples`: the columns of each block
    that hold its samples (None: all). Several analyses share one pass over the genotypes."""

    model: object
    part: ScanPart = field(default_factory=ScanPart)
    samples: Optional[np.ndarray] = None

    @property
    def parts(self) -> list:
        return [self.part]

    def fresh(self) -> "Analysis":
        """The same analysis with an empty part."""
        return Analysis(self.model, ScanPart(), self.samples)

    def add(self, block, qc: QcRule, values: Optional[np.ndarray]):
        self.part.add(block, self.model, qc, values)

    def add_packed(self, item, qc: QcRule, samples: Optional[np.ndarray]):
        self.part.add_packed(item, self.model, qc, samples)


@dataclass
class GroupAnalysis:
    """Phenotypes with the same analysed samples (the same missingness): one QC and mean fill per
    block for all of them, one covariate projection per marker for all the quantitative ones
    (`models`: a LinearModel covering several parts, or one model per part), each phenotype
    filling its own part. `samples` as for Analysis."""

    models: list  # (model, [part indices]) pairs
    parts: list
    samples: Optional[np.ndarray] = None

    def fresh(self) -> "GroupAnalysis":
        """The same analysis with empty parts."""
        return GroupAnalysis(self.models, [ScanPart() for _ in self.parts], self.samples)

    def add(self, block, qc: QcRule, values: Optional[np.ndarray]):
        cases = any(getattr(model, "cases", None) is not None for model, _ in self.models)
        dosage = getattr(block, "dosage", False)
        prep = prepare(block.values if values is None else values, qc, dosage, cases)
        rows = int(np.count_nonzero(prep.keep))
        for model, indices in self.models:
            if not rows:
                results = [None] * len(indices)
            elif hasattr(model, "test_all"):
                results = model.test_all(prep.filled)
            elif hasattr(model, "test_block"):  # needs the rows' chromosomes
                results = [model.test_block(block, np.flatnonzero(prep.keep), prep.filled)]
            else:
                results = [model.test(prep.filled)]
            cases = getattr(model, "cases", None)
            for i, result in zip(indices, results):
                if result is not None and cases is not None:
                    result = {**case_counts(prep.missing, cases), **result}
                self.parts[i].add(block, model, qc, prep=prep, result=result)

    def add_packed(self, item, qc: QcRule, samples: Optional[np.ndarray]):
        """`add` on a packed block (every model has test_packed): one QC for the group."""
        calls = packed_qc(item, qc, samples)
        for model, indices in self.models:
            results = [None] * len(indices)
            if len(calls.rows):
                results = model.test_packed(item.block, calls.rows, calls.fill, samples)
                results = results if isinstance(results, list) else [results]
            for i, result in zip(indices, results):
                self.parts[i].add_packed_result(item, model, calls, result)


def scan_blocks(blocks, analyses: list, qc: QcRule, update=None):
    """Reads `blocks` once and runs every analysis on each; update(rows) after each block."""
    for block in blocks:
        for analysis in analyses:
            values = None
            if analysis.samples is not None:
                values = block.values[:, analysis.samples]
            elif len(analyses) > 1:
                values = block.values.copy()  # prepare fills in place
            analysis.add(block, qc, values)
        if update is not None:
            update(len(block.values))


def scan_packed(items, analyses: list, qc: QcRule, samples: Optional[list], update=None):
    """scan_blocks over packed .bed blocks (PackedItem, every sample of the file in each):
    `samples` the file indices of the block columns the analyses' `samples` refer to (None:
    all), each analysis' model has test_packed."""
    base = None if samples is None else np.asarray(samples, dtype=np.int64)
    chosen = []
    for analysis in analyses:
        if analysis.samples is None:
            chosen.append(base)
        else:
            columns = np.asarray(analysis.samples, dtype=np.int64)
            chosen.append(columns if base is None else base[columns])
    for item in items:
        for analysis, file_samples in zip(analyses, chosen):
            analysis.add_packed(item, qc, file_samples)
        if update is not None:
            update(item.block.n_rows)


def scan_piece(reader, samples: Optional[list], sites: np.ndarray, model, qc: QcRule, chunk: int):
    """One piece of a scan, as a Dask worker runs it: the sites `sites` (increasing indices) read
    with `reader` (a source's reader()); the description columns are left for the caller.
    `model`: one model (its ScanPart comes back), or a list of analyses with empty parts (their
    parts come back, in order)."""
    if isinstance(model, list):
        # The analyses a worker received are shared by every piece it runs: fill fresh parts.
        analyses = [analysis.fresh() for analysis in model]
        scan_blocks(reader.blocks(samples, sites, chunk), analyses, qc)
        return [part for analysis in analyses for part in analysis.parts]
    analysis = Analysis(model)
    scan_blocks(reader.blocks(samples, sites, chunk), [analysis], qc)
    return analysis.part


def prefetched(blocks, depth: int = 1):
    """The items of `blocks`, read on a thread of their own `depth` items ahead of the caller, so
    that reading (native code that releases the interpreter lock) overlaps the work on the
    previous block. An error of the reader is raised in the caller at the item where it
    happened; leaving the loop early stops the reader after the item it is on."""
    items: queue.Queue = queue.Queue(maxsize=depth)
    stop = threading.Event()

    def read():
        try:
            for item in blocks:
                items.put((True, item))
                if stop.is_set():
                    return
            items.put((False, None))
        except BaseException as exc:  # handed to the caller, whatever it is
            items.put((False, exc))

    reader = threading.Thread(target=read, name="korvex-gwas-reader", daemon=True)
    reader.start()
    try:
        while True:
            more, item = items.get()
            if not more:
                if item is not None:
                    raise item
                return
            yield item
    finally:
        stop.set()
        while reader.is_alive():  # let a reader blocked on a full queue see the stop
            try:
                items.get(timeout=0.05)
            except queue.Empty:
                pass
        reader.join()
