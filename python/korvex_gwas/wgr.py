"""Whole-genome regression with leave-one-chromosome-out (LOCO) predictions (--wgr).

Step 1 fits every phenotype on all variants at once, in two levels of ridge regression, without
any n x n matrix:

- The phenotypes are residualised on the covariates and standardised; every variant is
  standardised over the analysed samples (missing calls take the mean, so they become 0).
  Variants failing --maf/--geno, and constant ones, are left out.
- The samples are split into K folds (a permutation seeded by --seed; fold sizes differ by at most
  one).
- Level 0: each chromosome is cut into blocks of B consecutive variants. In a block X (n x b),
  for every fold k the ridge regressions of all phenotypes on X over the samples outside k are
  solved for a grid of R shrinkage values lambda_r = M (1 - h2_r) / h2_r (M the number of
  variants of step 1, h2_r a grid of heritabilities), through one eigendecomposition of the
  block's Gram matrix over those samples: G - G_k = V D V', beta_r = V (D + lambda_r)^-1 V' X'y.
  The predictions X_k beta_r of the samples inside k (out of fold) are kept: R predictors per
  block and phenotype.
- Level 1: per phenotype, the n x (blocks x R) level-0 predictors, each standardised, enter one
  more ridge regression whose shrinkage is chosen from a grid by the same folds (smallest
  out-of-fold squared error). The LOCO prediction of chromosome c is then refitted: for each
  fold k, the ridge regression at that shrinkage on the predictors of the other chromosomes
  only, over the samples outside k, applied to the samples of k. (Splitting the one fit of all
  predictors by chromosome instead would leave out of chromosome c's offset its share of what
  every chromosome predicts alike, population structure above all, and inflate its tests.)
- Case/control phenotypes: level 0 is the same linear ridge regression of the standardised,
  covariate-adjusted 0/1 phenotype; level 1 is a logistic ridge regression of the 0/1 phenotype
  on the standardised predictors, with the linear predictor of the covariates-only logistic
  model as offset, fitted by Newton's method per fold and shrinkage (penalties of the
  quantitative grid divided by pi^2/3, the logistic distribution's variance), the shrinkage with
  the smallest out-of-fold deviance kept, and refitted at it per left-out chromosome as above
  (Newton's method from the fit of all predictors). Its LOCO predictions are on the
  linear-predictor scale.

Principal components. A run without --pcs adds the leading STRUCTURE_COMPONENTS (10)
principal components of its analysed samples' genotypes to the covariates of both steps
(wgr_components; --pcs K uses K components instead, the same way). The LOCO predictions alone
absorb population structure from the phenotype: the ridge regressions barely shrink the
phenotype's projection on the few directions of the genotypes with eigenvalues far above the
rest, so the offset takes that projection whole, noise included. The tested variant keeps its
own projection on them (its share of variance between populations), which then counts in the
denominator of its statistic but cannot meet the phenotype: every test is deflated by about that
share (lambda_GC 0.955 at Fst 0.05 on the benchmark's cohort) and loses as much power. The
mixed model whitens both sides, so that these directions drop out of both; the components do the
same here (lambda_GC 1.005, and the mean chi-square at the planted variants up from 25.3 to
26.3).

Several phenotypes: those with the same analysed samples share step 1's genotype pass and every
block's Gram matrices and eigendecompositions; every product that involves a phenotype is made
for it alone, so each phenotype's numbers are those of a run of it alone.

Step 2 tests each variant against the phenotype minus its chromosome's LOCO prediction (least
squares on the covariates and the variant, as --glm does); for a case/control phenotype, by
logistic regression on the covariates and the variant with that prediction as offset, Firth's
regression as --glm's firth mode says. One pass over the genotypes serves every phenotype.

Every per-block result depends only on that block's variants, the phenotypes, the folds and the
grid, and level 1 adds its per-stripe sums in stripe order, so the numbers do not depend on
--threads or on Dask. The dense algebra is NumPy's (OpenBLAS), with its threads limited to one
while the blocks run in parallel (threadpoolctl), so every block sees the same arithmetic.

Files. The LOCO predictions of each phenotype are written as PREFIX.loco (PREFIX.NAME.loco with
several phenotypes): a tab-separated table with the header `#FID IID` (or `#IID` for inputs
without family IDs) followed by the chromosome names in the order of the genotype input, one line
per analysed sample in the genotype file's order, values printed with 17 significant digits so
that a later run reads back the same doubles. The values are on the scale of the standardised
covariate-adjusted phenotype (quantitative) or of the logistic model's linear predictor
(case/control).

Resume. A run with an output prefix keeps its intermediate results in a work folder beside the
prefix, `.korvex-wgr-<name digest>-<key>`, where the key is a SHA-256 of everything the numbers
depend on: the code's version and this format's number, every option except those that only
change where or how fast the work runs (--threads, --dask, --workers, --memory, the progress bar,
plots, report, compression), and the identity of every input file (real path, size, modification time
and inode). Finished level-0 blocks, the LOCO predictions and finished pieces of the step-2 scan
are saved there, each written under a temporary name and renamed when complete. A re-run with the
same arguments and unchanged inputs finds the folder and continues after the last finished block
or piece; any other run has another key and so another folder, so results of different arguments
never mix. A lock (flock) keeps two runs with the same key out of each other's way. The folder is
removed when the run's files have been moved into place, and after a failure that left nothing
to continue from (a bad input).
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import math
import os
import shutil
import socket
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Optional

import numpy as np

from .design import standardise
from .errors import GwasError
from .genotypes import Selection, chrom_key
from .scan import Analysis, QcRule, ScanPart, prefetched, prepare, scan_blocks

# Version of the arithmetic and of the work folder's contents: part of the resume key.
WGR_FORMAT = 5
# Principal components a run without --pcs adds to the covariates of both steps.
STRUCTURE_COMPONENTS = 10
# Heritabilities behind the shrinkage grid of level 0 (R = 5 predictors per block) and level 1.
H2_LEVEL0 = (0.01, 0.25, 0.5, 0.75, 0.99)
H2_LEVEL1 = (0.01, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95, 0.99)
DEFAULT_BLOCK = 1000
DEFAULT_FOLDS = 5
DEFAULT_MEMORY_MB = 2048
STRIPE_ROWS = 8192  # rows of level-0 predictors that level 1 handles at a time
WORK_PREFIX = ".korvex-wgr-"
WORK_MARKER = "wgr.json"
LOCO = ".loco"


# ---- principal components ------------------------------------------------------------------


def wgr_components(source, k: int, samples, qc: QcRule, seed: int, chunk: int, automatic=False):
    """(scores, eigenvalues) of the leading `k` principal components of a --wgr run, computed on
    one thread so that they, and every number after them, are the same for any --threads. Up to
    pca.EXACT_MAX_SAMPLES analysed samples, ZZ' is formed in one pass and decomposed exactly
    (pca.dosage_components) for every input kind, so the same calls in any format give the same
    components; beyond, a fileset takes the streamed randomized SVD of the .bed and other inputs
    the streamed randomized range finder of dosage input (a VCF's relationship matrix would be
    n x n), which agree to their convergence. `automatic`: the components a run without --pcs
    takes; fewer of them when the input is too small, None when it has none to give. `samples`:
    the analysed samples' file indices (None: all)."""
    from .pca import EXACT_MAX_SAMPLES, dosage_components

    n = len(samples) if samples is not None else len(source.iids)
    if automatic:
        k = min(k, n - 2, source.n_sites - 1 if source.seekable else k)
        if k < 1:
            return None, None
    with _one_blas_thread():
        try:
            if getattr(source, "kind", None) == "plink" and n > EXACT_MAX_SAMPLES:
                return source.components(k, samples, qc, 1, seed)
            return dosage_components(source, k, samples, qc, seed, chunk)
        except GwasError:
            if automatic:  # too few variants pass QC for k components: go without
                return None, None
            raise


# ---- folds, phenotypes, grids ----------------------------------------------------------------


def fold_of(n: int, folds: int, seed: int) -> np.ndarray:
    """The fold (0..folds-1) of each of n samples: a seeded permutation dealt out in turn."""
    rng = np.random.default_rng([seed, 0x57475231])
    fold = np.empty(n, dtype=np.int64)
    fold[rng.permutation(n)] = np.arange(n) % folds
    return fold


@dataclass
class Folds:
    """Samples regrouped by fold: `order` (position in the regrouped order -> analysed sample)
    and `bounds` (fold k holds positions bounds[k]:bounds[k + 1])."""

    order: np.ndarray
    bounds: np.ndarray

    @classmethod
    def make(cls, n: int, folds: int, seed: int) -> "Folds":
        fold = fold_of(n, folds, seed)
        order = np.argsort(fold, kind="stable")
        bounds = np.concatenate([[0], np.cumsum(np.bincount(fold, minlength=folds))])
        return cls(order, bounds)

    @property
    def k(self) -> int:
        return len(self.bounds) - 1

    def slices(self):
        return [slice(int(a), int(b)) for a, b in zip(self.bounds[:-1], self.bounds[1:])]


def shrinkage(count: int, heritabilities) -> np.ndarray:
    """Ridge penalties count * (1 - h2) / h2 for standardised predictors and phenotype."""
    h2 = np.asarray(heritabilities, dtype=np.float64)
    return count * (1.0 - h2) / h2


def adjusted_phenotype(y: np.ndarray, basis: np.ndarray):
    """(values, scale): y residualised on the orthonormal covariate basis and divided by its
    standard deviation; `scale` multiplies effects on that scale back to y's units."""
    scaled = standardise(y)
    resid = scaled.values - basis @ (basis.T @ scaled.values)
    sd = math.sqrt(float(np.mean(resid * resid)))
    if not sd > 0.0:
        raise GwasError("the phenotype has no variance left after the covariates")
    return resid / sd, scaled.scale * sd


# ---- level 0 ---------------------------------------------------------------------------------


@dataclass
class Level0Inputs:
    """What every level-0 block needs (shipped once to Dask workers): the phenotypes in fold order
    (n x P), the folds and the shrinkage grid."""

    y: np.ndarray
    folds: Folds
    lambdas: np.ndarray

    def __setstate__(self, state):
        self.__dict__.update(state)
        self.y = np.ascontiguousarray(self.y)


def level0_block(values: np.ndarray, qc: QcRule, dosage: bool, inputs: Level0Inputs):
    """The out-of-fold predictions of one block: float32 (P, n, R) in fold order, and the number
    of the block's variants used. `values`: float32 (variants, analysed samples), -9 missing
    (filled in place)."""
    y, folds, lambdas = inputs.y, inputs.folds, inputs.lambdas
    n, p = y.shape
    r = len(lambdas)
    out = np.zeros((p, n, r), dtype=np.float32)
    if not len(values):
        return out, 0
    prep = prepare(values, qc, dosage)
    x = prep.filled
    if not len(x):
        return out, 0
    mean = x.mean(axis=1, dtype=np.float64)
    centred = x[:, folds.order].astype(np.float64)
    centred -= mean[:, None]
    sd = np.sqrt(np.einsum("ij,ij->i", centred, centred) / n)
    used = sd > 1e-8 * np.maximum(np.abs(mean), 1.0)
    if not used.all():
        centred, sd = centred[used], sd[used]
    if not len(centred):
        return out, 0
    z = centred
    z /= sd[:, None]
    slices = folds.slices()
    grams = [z[:, s] @ z[:, s].T for s in slices]
    gram = grams[0].copy()
    for k in range(1, len(slices)):
        gram += grams[k]
    # The phenotypes share the Gram matrices and their eigendecompositions; every product that
    # involves a phenotype is made for that phenotype alone, with the same shapes however many
    # phenotypes the run has, so that each phenotype's predictors are those of a run of it alone.
    ys = [np.ascontiguousarray(y[:, j]) for j in range(p)]
    cross = [[z[:, s] @ yj[s] for s in slices] for yj in ys]
    xy = []
    for j in range(p):
        total = cross[j][0].copy()
        for k in range(1, len(slices)):
            total += cross[j][k]
        xy.append(total)
    for k, s in enumerate(slices):
        d, v = np.linalg.eigh(gram - grams[k])
        shrunk = np.maximum(d, 0.0)[:, None] + lambdas[None, :]  # (b, R)
        zk = np.ascontiguousarray(z[:, s].T)
        for j in range(p):
            proj = v.T @ (xy[j] - cross[j][k])  # (b,)
            coef = v @ (proj[:, None] / shrunk)  # (b, R)
            out[j, s, :] = zk @ coef
    return out, int(len(z))


@dataclass(frozen=True)
class BlockPlan:
    """A level-0 block: its number, chromosome and (seekable sources) site indices."""

    index: int
    chrom: str
    sites: Optional[np.ndarray]


def site_chromosomes(source) -> tuple:
    """(names, code per site) of a seekable source's chromosomes, names in order of first
    appearance."""
    if hasattr(source, "chrom_codes"):
        return list(source.chrom_names), np.asarray(source.chrom_codes, dtype=np.int64)
    names, codes = {}, np.empty(source.n_sites, dtype=np.int64)
    for i, c in enumerate(source.chrom):
        codes[i] = names.setdefault(c, len(names))
    return list(names), codes


def plan_blocks(source, block: int) -> list:
    """The level-0 blocks of a seekable source: runs of `block` consecutive sites of one
    chromosome (a chromosome whose sites are not contiguous is cut where it is interrupted)."""
    names, codes = site_chromosomes(source)
    plans = []
    start = 0
    n = len(codes)
    while start < n:
        stop = start + 1
        while stop < n and codes[stop] == codes[start] and stop - start < block:
            stop += 1
        plans.append(BlockPlan(len(plans), names[codes[start]], np.arange(start, stop)))
        start = stop
    return plans


def level0_task(reader, samples, plan: BlockPlan, qc: QcRule, inputs: Level0Inputs):
    """One level-0 block read with a source's reader (a Dask worker's task)."""
    with _one_blas_thread():
        values, dosage = _read_sites(reader, samples, plan.sites)
        return level0_block(values, qc, dosage, inputs)


def _read_sites(reader, samples, sites):
    parts, dosage = [], False
    for block in reader.blocks(samples, sites, len(sites)):
        parts.append(block.values)
        dosage = dosage or getattr(block, "dosage", False)
    if not parts:
        return np.zeros((0, 0), np.float32), dosage
    values = parts[0] if len(parts) == 1 else np.concatenate(parts)
    return np.require(values, np.float32, ["C", "A", "W"]), dosage


@contextlib.contextmanager
def _one_blas_thread():
    """BLAS on one thread for the duration (blocks run in parallel on threads of their own)."""
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:  # without it OpenBLAS keeps its threads; the numbers are the same
        yield
        return
    with threadpool_limits(1, user_api="blas"):
        yield


# ---- the work folder -------------------------------------------------------------------------


def _file_identity(path: str) -> list:
    st = os.stat(path)
    return [os.path.realpath(path), st.st_size, st.st_mtime_ns, st.st_ino]


def run_key(options, loco_inputs: list) -> str:
    """The digest of everything a run's numbers depend on (see the module docstring)."""
    from . import __version__

    ignored = {"threads", "dask", "workers", "progress", "plots", "report", "compress", "out"}
    ignored.add("memory")  # where the level-0 predictors are held, not what they are
    opts = {k: v for k, v in options.as_dict().items() if k not in ignored}
    inputs = [
        [option, *_file_identity(path)]
        for option, path in list(options.input_files()) + loco_inputs
        if path is not None
    ]
    text = json.dumps(
        {"format": WGR_FORMAT, "version": __version__, "options": opts, "inputs": inputs},
        sort_keys=True,
        default=str,
    )
    return hashlib.sha256(text.encode()).hexdigest()


class WorkFolder:
    """Where a run keeps what it has finished (see the module docstring). `path` None: a
    temporary folder that goes away with the run (no output prefix, so nothing to resume)."""

    def __init__(self, prefix: Optional[str], key: str):
        self._lock = None
        self.temporary = prefix is None
        if prefix is None:
            self.path = tempfile.mkdtemp(prefix=WORK_PREFIX)
            self.resumed = False
            return
        folder = os.path.dirname(os.path.abspath(prefix))
        name = os.path.basename(prefix)
        digest = hashlib.sha256(os.fsencode(name)).hexdigest()[:12]
        self.path = os.path.join(folder, f"{WORK_PREFIX}{digest}-{key[:24]}")
        marker = {"prefix": name, "key": key}
        os.makedirs(folder, exist_ok=True)
        self.resumed = os.path.isdir(self.path)
        if self.resumed:
            try:
                with open(os.path.join(self.path, WORK_MARKER), encoding="utf-8") as f:
                    found = json.load(f)
            except (OSError, ValueError):
                found = None
            if not isinstance(found, dict) or found.get("key") != key:
                raise GwasError(
                    f"{self.path} is not a korvex-gwas work folder of this run; move it away"
                )
        else:
            os.mkdir(self.path)
            _atomic_json(os.path.join(self.path, WORK_MARKER), marker)
        self._take_lock()
        with open(os.path.join(self.path, "host"), "w", encoding="utf-8") as f:
            f.write(f"{socket.gethostname()} {os.getpid()}\n")

    def _take_lock(self):
        import fcntl

        lock = open(os.path.join(self.path, "lock"), "a+")
        try:
            fcntl.flock(lock.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            lock.close()
            raise GwasError(
                f"{self.path} is in use by another run with the same arguments"
            ) from None
        self._lock = lock

    def file(self, name: str) -> str:
        return os.path.join(self.path, name)

    def has(self, name: str) -> bool:
        return os.path.isfile(self.file(name))

    def save_array(self, name: str, array: np.ndarray):
        tmp = self.file(name + ".tmp")
        with open(tmp, "wb") as f:
            np.save(f, array, allow_pickle=False)
        os.replace(tmp, self.file(name))

    def load_array(self, name: str, mmap: bool = False) -> Optional[np.ndarray]:
        try:
            return np.load(self.file(name), mmap_mode="r" if mmap else None, allow_pickle=False)
        except (OSError, ValueError):
            return None

    def save_npz(self, name: str, arrays: dict):
        tmp = self.file(name + ".tmp")
        with open(tmp, "wb") as f:
            np.savez(f, **arrays)
        os.replace(tmp, self.file(name))

    def load_npz(self, name: str) -> Optional[dict]:
        try:
            with np.load(self.file(name), allow_pickle=False) as data:
                return {k: data[k] for k in data.files}
        except (OSError, ValueError, KeyError):
            return None

    def release(self):
        if self._lock is not None:
            self._lock.close()
            self._lock = None

    def holds_results(self) -> bool:
        """Whether a finished level-0 block, the LOCO predictions or a step-2 piece is saved."""
        with contextlib.suppress(OSError):
            for name in os.listdir(self.path):
                if name.endswith((".npy", ".npz")) and name.startswith(("l0-", "loco", "s2-")):
                    return True
        return False

    def keep_for_resume(self):
        """After a failed run: kept (unlocked) when it holds results a re-run can continue from,
        else removed, so a run stopped by a bad input leaves no folder behind."""
        if self.temporary or not self.holds_results():
            self.remove()
        else:
            self.release()

    def remove(self):
        """Removes the folder and what this module put in it."""
        self.release()
        with contextlib.suppress(OSError):
            shutil.rmtree(self.path)


def _atomic_json(path: str, value):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.replace(tmp, path)


# ---- step 1 ----------------------------------------------------------------------------------


@dataclass
class Step1:
    """Settings of step 1."""

    block: int = DEFAULT_BLOCK
    folds: int = DEFAULT_FOLDS
    memory_mb: int = DEFAULT_MEMORY_MB
    seed: int = 0


@dataclass
class LocoFit:
    """Step 1's result for the phenotypes: `loco` (P, n, chromosomes) in the analysed samples'
    order, the chromosome names, and per phenotype the chosen level-1 shrinkage and out-of-fold
    R^2."""

    chroms: list
    loco: np.ndarray
    level1: list = field(default_factory=list)
    blocks: int = 0
    variants: int = 0


def fit_step1(
    source,
    samples: Optional[list],
    ys: np.ndarray,
    qc: QcRule,
    settings: Step1,
    work: WorkFolder,
    threads: int,
    distributed=None,
    progress=None,
    binary: Optional[list] = None,
    tag: str = "",
) -> LocoFit:
    """Step 1 for the phenotypes `ys` (n x P, adjusted and standardised): the LOCO predictions.
    `samples`: the analysed samples' file indices (None: all). `distributed`: (address, workers)
    for Dask, or None. `binary`: per phenotype None (quantitative) or a BinaryTarget (level 1 is
    then a logistic ridge regression and the predictions are on the linear-predictor scale).
    `tag`: prefix of the level-0 files in the work folder (one per set of analysed samples)."""
    from .pca import _cpu_count

    n, p = ys.shape
    folds = Folds.make(n, settings.folds, settings.seed)
    if source.seekable:
        plans = plan_blocks(source, settings.block)
        m_total = source.n_sites
    else:
        plans = None
        m_total = _stream_count(source)
    inputs = Level0Inputs(
        np.ascontiguousarray(ys[folds.order]), folds, shrinkage(max(m_total, 1), H2_LEVEL0)
    )
    r = len(H2_LEVEL0)
    budget = settings.memory_mb * (1 << 20)
    results = {}  # block index -> (chrom, used)

    stem = f"l0-{tag}"

    def done(index, chrom, pred, used):
        work.save_array(f"{stem}{index:06d}.npy", pred)
        results[index] = (chrom, used)
        _atomic_json(work.file(f"{stem}{index:06d}.json"), {"chrom": chrom, "used": used})

    def finished(index):
        if not (work.has(f"{stem}{index:06d}.npy") and work.has(f"{stem}{index:06d}.json")):
            return None
        try:
            with open(work.file(f"{stem}{index:06d}.json"), encoding="utf-8") as f:
                meta = json.load(f)
        except (OSError, ValueError):
            return None
        arr = work.load_array(f"{stem}{index:06d}.npy", mmap=True)
        if arr is None or arr.shape != (p, n, r) or arr.dtype != np.float32:
            return None
        return meta["chrom"], int(meta["used"])

    with _one_blas_thread():
        if plans is not None:
            todo = []
            for plan in plans:
                found = finished(plan.index)
                if found is not None:
                    results[plan.index] = found
                else:
                    todo.append(plan)
            if progress is not None:
                progress(sum(len(pl.sites) for pl in plans if pl.index in results))
            if distributed is not None:
                _level0_dask(source, samples, todo, qc, inputs, distributed, done, progress)
            else:
                _level0_local(source, samples, todo, qc, inputs, threads, done, progress)
            order = [pl.index for pl in plans]
        else:
            order = _level0_stream(
                source, samples, settings.block, qc, inputs, threads, done, finished, progress
            )
        for i in order:  # blocks an earlier attempt finished
            if i not in results:
                found = finished(i)
                if found is None:
                    raise GwasError(f"{work.path}: level-0 block {i} is damaged; remove the folder")
                results[i] = found
        blocks = [(i, results[i][0]) for i in order if results[i][1] > 0]
        if not blocks:
            raise GwasError(
                f"no variant of {source.path} passes QC for the whole-genome regression"
            )
        used_total = sum(results[i][1] for i in order)
        # Every chromosome of the input gets a column: one without a usable variant (all
        # constant, say) contributes nothing, so its LOCO prediction is the whole prediction.
        chroms = list(dict.fromkeys(results[i][0] for i in order))
        in_memory = p * n * len(blocks) * r * 4 <= budget
        targets = None
        if binary is not None:
            targets = [None if t is None else t.reordered(folds.order) for t in binary]
        fit = level1(
            work, stem, blocks, folds, ys[folds.order], chroms, r, in_memory, targets,
            threads or _cpu_count(),
        )  # fmt: skip
    # Back to the analysed samples' order.
    loco = np.empty_like(fit[0])
    loco[:, folds.order, :] = fit[0]
    return LocoFit(chroms, loco, fit[1], len(blocks), used_total)


def _stream_count(source) -> int:
    import korvex

    try:
        return int(korvex.count_vcf_snps(source.path))
    except (RuntimeError, OSError) as exc:
        raise GwasError(f"{source.path}: {exc}") from None


def _level0_local(source, samples, todo, qc, inputs, threads, done, progress):
    from .pca import _cpu_count

    workers = threads or _cpu_count()
    reader = source.reader()
    lock = threading.Lock()

    def run(plan):
        values, dosage = _read_sites(reader, samples, plan.sites)
        pred, used = level0_block(values, qc, dosage, inputs)
        with lock:
            done(plan.index, plan.chrom, pred, used)
            if progress is not None:
                progress(len(plan.sites))

    if workers <= 1 or len(todo) <= 1:
        for plan in todo:
            run(plan)
        return
    with ThreadPoolExecutor(max_workers=workers) as pool:
        # At most two blocks in flight per worker: memory stays bounded.
        pending = []
        for plan in todo:
            pending.append(pool.submit(run, plan))
            if len(pending) >= 2 * workers:
                pending.pop(0).result()
        for future in pending:
            future.result()


def _level0_dask(source, samples, todo, qc, inputs, distributed, done, progress):
    from .distributed import _connect, _dask

    dist = _dask()
    address, n_workers = distributed
    if not todo:
        return
    client, cluster = _connect(dist, address, n_workers)
    try:
        reader = source.reader()
        shared = client.scatter(inputs, broadcast=True)
        futures = {
            client.submit(level0_task, reader, samples, plan, qc, shared, pure=False): plan
            for plan in todo
        }
        for future in dist.as_completed(list(futures)):
            plan = futures[future]
            pred, used = future.result()
            done(plan.index, plan.chrom, pred, used)
            if progress is not None:
                progress(len(plan.sites))
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def _level0_stream(source, samples, block, qc, inputs, threads, done, finished, progress):
    """Level 0 over a stream: blocks cut while reading (a chromosome's change ends one); finished
    blocks of an earlier attempt are read past."""
    from .pca import _cpu_count

    workers = max(1, threads or _cpu_count())
    order = []
    rows, chrom = [], None
    dosage = False
    count = 0

    lock = threading.Lock()

    def flush(pool, pending):
        nonlocal rows, count
        if not rows:
            return
        index = len(order)
        order.append(index)
        values = np.concatenate(rows) if len(rows) > 1 else rows[0]
        rows = []
        count = 0
        if finished(index) is not None:
            return
        values = np.require(values, np.float32, ["C", "A", "W"])
        this_chrom, this_dosage = chrom, dosage

        def run():
            pred, used = level0_block(values, qc, this_dosage, inputs)
            with lock:
                done(index, this_chrom, pred, used)

        pending.append(pool.submit(run))
        while len(pending) > workers:
            pending.pop(0).result()

    with ThreadPoolExecutor(max_workers=workers) as pool:
        pending = []
        for blk in source.blocks(samples, Selection(), 4096):
            names = blk.desc["CHROM"]
            dosage = getattr(blk, "dosage", False)
            start = 0
            for i in range(1, len(names) + 1):
                if i == len(names) or names[i] != names[start]:
                    piece = blk.values[start:i]
                    if chrom is not None and names[start] != chrom:
                        flush(pool, pending)
                    chrom = names[start]
                    while len(piece):
                        take = min(block - count, len(piece))
                        rows.append(piece[:take])
                        count += take
                        piece = piece[take:]
                        if count == block:
                            flush(pool, pending)
                    start = i
            if progress is not None:
                progress(len(names))
        flush(pool, pending)
        for future in pending:
            future.result()
    return order


# ---- level 1 ---------------------------------------------------------------------------------


class _Predictors:
    """The level-0 predictors of one phenotype, by stripes of rows (fold order): from memory or
    from the block files."""

    def __init__(self, work: WorkFolder, stem: str, blocks: list, r: int, in_memory: bool):
        self.arrays = [work.load_array(f"{stem}{i:06d}.npy", mmap=not in_memory) for i in blocks]
        self.r = r

    def stripe(self, pheno: int, a: int, b: int) -> np.ndarray:
        return np.concatenate([arr[pheno, a:b, :] for arr in self.arrays], axis=1)


def _stripes(folds: Folds):
    """(fold, a, b): stripes of at most STRIPE_ROWS rows inside each fold, in order."""
    for k, s in enumerate(folds.slices()):
        for a in range(s.start, s.stop, STRIPE_ROWS):
            yield k, a, min(a + STRIPE_ROWS, s.stop)


def level1(work, stem, blocks, folds: Folds, y, chroms, r, in_memory, binary=None, threads=1):
    """Per phenotype: the level-1 ridge regression (logistic for a phenotype whose entry of
    `binary` is a BinaryTarget) and the LOCO predictions (P, n, chromosomes), in fold order; and
    per phenotype a dict of the chosen shrinkage and the out-of-fold fit."""
    n, p = y.shape
    preds = _Predictors(work, stem, [i for i, _ in blocks], r, in_memory)
    c = len(blocks) * r
    chrom_of_col = np.repeat([chroms.index(ch) for _, ch in blocks], r)
    lambdas = shrinkage(c, H2_LEVEL1)
    loco = np.empty((p, n, len(chroms)))
    info = []
    for ph in range(p):
        target = binary[ph] if binary is not None else None
        if target is None:
            loco[ph], facts = _level1_one(
                preds, ph, folds, np.ascontiguousarray(y[:, ph]), chrom_of_col, len(chroms), lambdas,
                threads,
            )  # fmt: skip
        else:
            loco[ph], facts = _level1_logistic(
                preds, ph, folds, target, chrom_of_col, len(chroms), lambdas / LOGISTIC_VARIANCE,
                threads,
            )  # fmt: skip
        info.append(facts)
    return loco, info


def _standardiser(preds, ph, folds):
    """A function (a, b) -> the level-0 predictors of phenotype `ph` in rows a:b (fold order),
    each column centred and scaled to unit variance over all samples (a constant column is 0)."""
    n = int(folds.bounds[-1])
    total = squares = None
    for _, a, b in _stripes(folds):
        w = preds.stripe(ph, a, b).astype(np.float64)
        if total is None:
            total, squares = np.zeros(w.shape[1]), np.zeros(w.shape[1])
        total += w.sum(axis=0)
        squares += np.einsum("ij,ij->j", w, w)
    mean = total / n
    var = np.maximum(squares / n - mean * mean, 0.0)
    sd = np.sqrt(var)
    live = sd > 1e-12
    inv = np.where(live, 1.0 / np.where(live, sd, 1.0), 0.0)

    def standard(a, b):
        w = preds.stripe(ph, a, b).astype(np.float64)
        w -= mean
        w *= inv
        return w

    return standard


def _level1_one(preds, ph, folds, y, chrom_of_col, n_chrom, lambdas, threads=1):
    c = len(chrom_of_col)
    standard = _standardiser(preds, ph, folds)
    k = folds.k
    grams = [np.zeros((c, c)) for _ in range(k)]
    cross = [np.zeros(c) for _ in range(k)]
    for fold, a, b in _stripes(folds):
        w = standard(a, b)
        grams[fold] += w.T @ w
        cross[fold] += w.T @ y[a:b]
    gram, xy = grams[0].copy(), cross[0].copy()
    for j in range(1, k):
        gram += grams[j]
        xy += cross[j]
    coefs = []  # per fold: (c, L)
    for j in range(k):
        d, v = np.linalg.eigh(gram - grams[j])
        proj = v.T @ (xy - cross[j])
        scaled = proj[:, None] / (np.maximum(d, 0.0)[:, None] + lambdas[None, :])
        coefs.append(v @ scaled)
    loss = np.zeros(len(lambdas))
    for fold, a, b in _stripes(folds):
        resid = y[a:b, None] - standard(a, b) @ coefs[fold]
        loss += np.einsum("ij,ij->j", resid, resid)
    best = int(np.argmin(loss))
    loco = _refit_by_chromosome(
        standard, folds, gram, grams, xy, cross, chrom_of_col, n_chrom, lambdas[best], threads
    )
    r2 = 1.0 - loss[best] / float(np.dot(y, y))
    return loco, {"h2_level1": H2_LEVEL1[best], "lambda": float(lambdas[best]), "cv_r2": r2}


def _each_chromosome_and_fold(fn, n_chrom, k, threads):
    """Calls fn((chromosome, fold)) for every pair, on up to `threads` threads. Each call writes
    its own cells only, so the results do not depend on the order or the thread count."""
    tasks = [(chrom, j) for chrom in range(n_chrom) for j in range(k)]
    workers = max(1, min(threads or 1, len(tasks)))
    if workers == 1:
        for task in tasks:
            fn(task)
    else:
        with ThreadPoolExecutor(max_workers=workers) as pool:
            list(pool.map(fn, tasks))


def _refit_by_chromosome(standard, folds, gram, grams, xy, cross, chrom_of_col, n_chrom, lam,
                         threads):  # fmt: skip
    """LOCO predictions (n x chromosomes, fold order): for chromosome c and fold k, the ridge
    regression (shrinkage `lam`) of the phenotype on the predictors of the other chromosomes
    over the samples outside k, applied to the samples of fold k.

    Refitting without the left-out chromosome, rather than splitting one fit of all predictors
    by chromosome, keeps what every chromosome carries alike (population structure, which all
    blocks predict) whole in every LOCO prediction: a split would drop the left-out
    chromosome's share of it from the offset of that chromosome's variants, and their tests
    would be inflated. The systems are submatrices of the fold Gram matrices already formed, so
    the data is read once more only to apply the coefficients. Each (chromosome, fold) solve is
    independent and runs on one BLAS thread, so the numbers do not depend on `threads`."""
    c = len(chrom_of_col)
    k = folds.k
    coefs = [np.zeros((c, n_chrom)) for _ in range(k)]

    def solve(task):
        chrom, j = task
        keep = np.flatnonzero(chrom_of_col != chrom)
        if not len(keep):
            return  # a single chromosome: nothing else predicts it
        rows = np.ix_(keep, keep)
        a = gram[rows] - grams[j][rows]
        a[np.diag_indices(len(keep))] += lam
        coefs[j][keep, chrom] = np.linalg.solve(a, (xy - cross[j])[keep])

    _each_chromosome_and_fold(solve, n_chrom, k, threads)
    n = int(folds.bounds[-1])
    loco = np.empty((n, n_chrom))
    for fold, a, b in _stripes(folds):
        loco[a:b] = standard(a, b) @ coefs[fold]
    return loco


# ---- level 1 of a case/control phenotype -----------------------------------------------------

# Variance of the logistic distribution: the noise of the liability behind a logistic model. The
# level-1 penalties of a case/control phenotype are those of the quantitative grid divided by it,
# so that a heritability h2 means the same genetic variance on the liability scale.
LOGISTIC_VARIANCE = math.pi**2 / 3.0
NEWTON_MAX = 60
NEWTON_TOL = 1e-9


@dataclass
class BinaryTarget:
    """A case/control phenotype at level 1: `y` its 0/1 values and `offset` the linear predictor
    of the covariates-only logistic model, per sample."""

    y: np.ndarray
    offset: np.ndarray

    def reordered(self, order: np.ndarray) -> "BinaryTarget":
        return BinaryTarget(self.y[order], self.offset[order])


def expit(eta: np.ndarray) -> np.ndarray:
    """1 / (1 + exp(-eta)), without overflow."""
    return 0.5 + 0.5 * np.tanh(0.5 * eta)


def log_likelihood(y: np.ndarray, eta: np.ndarray) -> float:
    """Bernoulli log-likelihood of 0/1 `y` at linear predictors `eta`."""
    return float(np.dot(y, eta) - np.sum(np.logaddexp(0.0, eta)))


def null_logistic(y: np.ndarray, x: np.ndarray) -> np.ndarray:
    """The linear predictor of the logistic regression of 0/1 `y` on the columns of `x`
    (intercept included), by Newton's method."""
    beta = np.zeros(x.shape[1])
    for _ in range(NEWTON_MAX):
        eta = x @ beta
        mu = expit(eta)
        grad = x.T @ (y - mu)
        hess = (x * (mu * (1.0 - mu))[:, None]).T @ x
        try:
            step = np.linalg.solve(hess, grad)
        except np.linalg.LinAlgError:
            raise GwasError(
                "the logistic model of the case/control phenotype on the covariates has no "
                "solution (a covariate separates cases from controls)"
            ) from None
        beta += step
        if not np.all(np.isfinite(beta)) or np.max(np.abs(beta)) > 50.0:
            raise GwasError(
                "the logistic model of the case/control phenotype on the covariates does not "
                "converge (a covariate separates cases from controls)"
            )
        if np.max(np.abs(step)) < NEWTON_TOL:
            break
    return x @ beta


def _ridge_logistic(standard, stripes, target, lam, start):
    """Coefficients maximising the log-likelihood of target.y at target.offset + W beta minus
    lam / 2 |beta|^2 over the rows of `stripes` ((a, b) pairs), by Newton's method from `start`
    (halving a step that lowers the objective)."""
    c = len(start)
    beta = start.copy()
    step = None
    best = -math.inf
    halvings = 0
    for _ in range(NEWTON_MAX):
        objective = -0.5 * lam * float(beta @ beta)
        grad = -lam * beta
        hess = np.zeros((c, c))
        for a, b in stripes:
            w = standard(a, b)
            eta = target.offset[a:b] + w @ beta
            mu = expit(eta)
            objective += log_likelihood(target.y[a:b], eta)
            grad += w.T @ (target.y[a:b] - mu)
            hess += (w * (mu * (1.0 - mu))[:, None]).T @ w
        if step is not None and objective < best and halvings < 30:
            step *= 0.5
            beta -= step
            halvings += 1
            continue
        best = objective
        hess[np.diag_indices(c)] += lam
        step = np.linalg.solve(hess, grad)
        beta += step
        if np.max(np.abs(step)) < NEWTON_TOL:
            break
    return beta


def _level1_logistic(
    preds, ph, folds, target: BinaryTarget, chrom_of_col, n_chrom, lambdas, threads=1
):
    """Level 1 of a case/control phenotype: per fold and shrinkage, the logistic ridge regression
    of the 0/1 phenotype on the standardised level-0 predictors with the covariates' linear
    predictor as offset (from the strongest shrinkage down, each fit starting from the previous
    one); the shrinkage with the smallest out-of-fold deviance is kept, the LOCO prediction of
    each chromosome is refitted at it on the other chromosomes' predictors (as for a quantitative
    phenotype), and the LOCO predictions are on the linear-predictor scale (without the
    covariates' part)."""
    c = len(chrom_of_col)
    standard = _standardiser(preds, ph, folds)
    stripes = list(_stripes(folds))
    order = np.argsort(-lambdas, kind="stable")  # strongest shrinkage first
    coefs = []
    deviance = np.zeros(len(lambdas))
    for k in range(folds.k):
        inside = [(a, b) for fold, a, b in stripes if fold == k]
        outside = [(a, b) for fold, a, b in stripes if fold != k]
        fold_coefs = np.zeros((c, len(lambdas)))
        beta = np.zeros(c)
        for j in order.tolist():
            beta = _ridge_logistic(standard, outside, target, float(lambdas[j]), beta)
            fold_coefs[:, j] = beta
        for a, b in inside:
            eta = target.offset[a:b, None] + standard(a, b) @ fold_coefs
            for j in range(len(lambdas)):
                deviance[j] -= 2.0 * log_likelihood(target.y[a:b], eta[:, j])
        coefs.append(fold_coefs)
    best = int(np.argmin(deviance))
    loco = _refit_logistic_by_chromosome(
        standard, folds, target, [cf[:, best] for cf in coefs], chrom_of_col, n_chrom,
        float(lambdas[best]), threads,
    )  # fmt: skip
    null = -2.0 * log_likelihood(target.y, target.offset)
    return loco, {
        "h2_level1": H2_LEVEL1[best],
        "lambda": float(lambdas[best]),
        "cv_deviance": float(deviance[best]),
        "cv_r2": 1.0 - float(deviance[best]) / null,
    }


def _refit_logistic_by_chromosome(standard, folds, target, joint, chrom_of_col, n_chrom, lam,
                                  threads):  # fmt: skip
    """LOCO predictions (n x chromosomes, fold order) of a case/control phenotype: for chromosome
    c and fold k, the logistic ridge regression (shrinkage `lam`) on the predictors of the other
    chromosomes over the samples outside k, from the fit of all predictors `joint[k]` (c,)
    restricted to them, applied to the samples of k. Each (chromosome, fold) fit is independent
    and runs on one BLAS thread, so the numbers do not depend on `threads`."""
    stripes = list(_stripes(folds))
    n = int(folds.bounds[-1])
    loco = np.zeros((n, n_chrom))

    def fit(task):
        chrom, k = task
        keep = np.flatnonzero(chrom_of_col != chrom)
        if not len(keep):
            return  # a single chromosome: nothing else predicts it
        if len(keep) == len(chrom_of_col):
            beta = joint[k]  # a chromosome without predictors: the fit of all of them

            def sub(a, b):
                return standard(a, b)
        else:

            def sub(a, b):
                return standard(a, b)[:, keep]

            outside = [(a, b) for fold, a, b in stripes if fold != k]
            beta = _ridge_logistic(sub, outside, target, lam, joint[k][keep])
        for fold, a, b in stripes:
            if fold == k:
                loco[a:b, chrom] = sub(a, b) @ beta

    _each_chromosome_and_fold(fit, n_chrom, folds.k, threads)
    return loco


# ---- the LOCO file ---------------------------------------------------------------------------


def write_loco(path: str, fids, iids, chroms: list, loco: np.ndarray):
    """Writes one phenotype's LOCO predictions (n x chromosomes) as the module docstring says."""
    from .output import atomic_text

    with atomic_text(path) as f:
        head = ["#FID", "IID"] if fids is not None else ["#IID"]
        f.write("\t".join(head + list(chroms)) + "\n")
        for i, iid in enumerate(iids):
            ids = [fids[i], iid] if fids is not None else [iid]
            f.write("\t".join(ids + [repr(float(v)) for v in loco[i].tolist()]) + "\n")


def read_loco(path: str, iids: list) -> tuple:
    """(chromosome names, values (n x chromosomes)) of a LOCO file, rows matched to `iids` by IID;
    every analysed sample must have a row."""
    try:
        with open(path, encoding="utf-8") as f:
            header = f.readline().rstrip("\n").split("\t")
            if not header or header[0] not in ("#FID", "#IID"):
                raise GwasError(
                    f"{path}: not a LOCO file (its header must start with #FID or #IID)"
                )
            skip = 2 if header[0] == "#FID" else 1
            chroms = header[skip:]
            if not chroms:
                raise GwasError(f"{path}: the LOCO file names no chromosome")
            rows = {}
            for line_no, line in enumerate(f, start=2):
                fields = line.rstrip("\n").split("\t")
                if len(fields) != skip + len(chroms):
                    raise GwasError(f"{path} line {line_no}: expected {skip + len(chroms)} fields")
                try:
                    values = [float(v) for v in fields[skip:]]
                except ValueError:
                    raise GwasError(f"{path} line {line_no}: a value is not a number") from None
                if not all(math.isfinite(v) for v in values):
                    raise GwasError(f"{path} line {line_no}: a value is not finite")
                rows[fields[skip - 1]] = values
    except OSError as exc:
        raise GwasError(f"{path}: {exc.strerror or exc}") from None
    missing = [iid for iid in iids if iid not in rows]
    if missing:
        raise GwasError(
            f"{path}: no LOCO prediction for {len(missing)} analysed sample(s), e.g. '{missing[0]}'"
        )
    return chroms, np.array([rows[iid] for iid in iids], dtype=np.float64)


# ---- step 2 ----------------------------------------------------------------------------------


@dataclass
class LocoModel:
    """Least squares of the adjusted phenotype minus the LOCO prediction of each variant's
    chromosome on [covariates | variant] (glmf32). `y` the adjusted phenotype (n), `loco` (n x
    chromosomes) with `chroms` their names; `site_chrom`: a seekable source's chromosome code per
    site and `site_names` the names of the codes (None for a stream, whose blocks name their
    chromosomes). BETA and SE are multiplied by `scale`."""

    y: np.ndarray
    loco: np.ndarray
    chroms: list
    x: np.ndarray
    threads: int = 0
    scale: float = 1.0
    site_chrom: Optional[np.ndarray] = None
    site_names: Optional[list] = None
    columns = ("BETA", "SE", "P")

    def __setstate__(self, state):
        self.__dict__.update(
            {
                k: v.copy() if isinstance(v, np.ndarray) and not v.flags.aligned else v
                for k, v in state.items()
            }
        )

    def _column(self, name: str) -> int:
        key = chrom_key(name)
        for j, c in enumerate(self.chroms):
            if chrom_key(c) == key:
                return j
        raise GwasError(
            f"chromosome {name} of the tested variants has no LOCO prediction (step 1 covered "
            f"{', '.join(self.chroms)})"
        )

    def test(self, g: np.ndarray) -> dict:  # pragma: no cover - the scan calls test_block
        raise TypeError("LOCO models test blocks (test_block)")

    def _runs(self, block, rows: np.ndarray):
        """(start, stop, LOCO column) of the runs of rows of one chromosome in a block."""
        if block.index is not None:
            codes = self.site_chrom[np.asarray(block.index)[rows]]
            names = [self.site_names[c] for c in codes.tolist()]
        else:
            names = [block.desc["CHROM"][i] for i in rows.tolist()]
        start = 0
        while start < len(names):
            stop = start + 1
            while stop < len(names) and names[stop] == names[start]:
                stop += 1
            yield start, stop, self._column(names[start])
            start = stop

    def test_block(self, block, rows: np.ndarray, g: np.ndarray) -> dict:
        import korvex

        out = np.empty((len(rows), 3))
        ixx = np.eye(self.x.shape[1])
        for start, stop, column in self._runs(block, rows):
            yc = np.ascontiguousarray(self.y - self.loco[:, column])
            part = korvex.glmf32(yc, self.x, ixx, g[start:stop], threads=self.threads)
            out[start:stop] = part[:, [0, 1, -1]]
        return {"BETA": out[:, 0] * self.scale, "SE": out[:, 1] * self.scale, "P": out[:, 2]}


@dataclass
class LocoLogisticModel(LocoModel):
    """Logistic regression of a 0/1 phenotype `y` on the standardised design `x` (intercept and
    covariates) and the variant, with the LOCO prediction of the variant's chromosome (on the
    linear-predictor scale) as offset, and Firth's regression as `mode` says (the native
    logistic scan of --glm). `cases`: which samples are cases (CASE_CT and CTRL_CT)."""

    cases: Optional[np.ndarray] = None
    mode: str = "fallback"
    columns = ("CASE_CT", "CTRL_CT", "FIRTH?", "BETA", "SE", "P", "ERRCODE")

    def test_block(self, block, rows: np.ndarray, g: np.ndarray) -> dict:
        from .logistic import logistic_scan
        from .scan import _FIRTH_FLAG

        parts = []
        for start, stop, column in self._runs(block, rows):
            parts.append(
                logistic_scan(
                    self.y,
                    self.x,
                    g[start:stop],
                    offset=self.loco[:, column],
                    mode=self.mode,
                    threads=self.threads,
                )
            )
        firth = np.concatenate([res.firth for res in parts])
        return {
            "FIRTH?": _FIRTH_FLAG[firth.astype(np.intp)].tolist(),
            "BETA": np.concatenate([res.beta for res in parts]),
            "SE": np.concatenate([res.se for res in parts]),
            "P": np.concatenate([res.p for res in parts]),
            "ERRCODE": [e for res in parts for e in res.error_names().tolist()],
        }


PIECE_ROWS = 50_000  # variants per saved piece of the step-2 scan (whole blocks)


def _pieces(sites: np.ndarray, chunk: int) -> list:
    per = max(chunk, (PIECE_ROWS // chunk) * chunk)
    return [sites[i : i + per] for i in range(0, len(sites), per)]


def scan_step2(
    source,
    samples,
    selection,
    analyses: list,
    qc,
    chunk: int,
    threads: int,
    work: WorkFolder,
    distributed=None,
    progress=None,
    stream_filter=None,
) -> list:
    """The step-2 scan of every phenotype (`analyses`: one scan.Analysis each, with the columns
    of its samples among `samples`) in pieces, one pass over the genotypes for all of them; each
    finished piece is saved in the work folder and a re-run picks it up. Pieces are whole blocks
    of the local scan, so the tables are the same however the pieces run (here, on Dask, or over
    several attempts). `stream_filter` selects the blocks of a stream (the selection of a
    seekable source holds its sites). Returns one ScanPart per analysis."""
    results = [ScanPart() for _ in analyses]

    def fresh():
        return [analysis.fresh() for analysis in analyses]

    if source.seekable:
        sites = selection.sites if selection.sites is not None else np.arange(source.n_sites)
        pieces = _pieces(sites, chunk)
        parts = [_load_parts(work, i, len(analyses)) for i in range(len(pieces))]
        todo = [i for i, part in enumerate(parts) if part is None]
        if progress is not None:
            progress(sum(len(pieces[i]) for i in range(len(pieces)) if parts[i] is not None))
        if distributed is not None and todo:
            _step2_dask(
                source, samples, pieces, todo, fresh(), qc, chunk, distributed, parts, work,
                progress,
            )  # fmt: skip
        else:

            def piece_blocks():
                """(piece, block) of the pieces to scan, then (piece, None) at each one's end."""
                for i in todo:
                    selected = Selection(sites=pieces[i], count=len(pieces[i]))
                    if getattr(source, "dosage", False):
                        yield from (
                            (i, b) for b in source.blocks(samples, selected, chunk, threads)
                        )
                    else:
                        yield from ((i, b) for b in source.blocks(samples, selected, chunk))
                    yield i, None

            # The next block (of this piece or the next) is read while the current one is tested.
            piece = fresh()
            for i, block in prefetched(piece_blocks()):
                if block is not None:
                    scan_blocks([block], piece, qc, progress)
                    continue
                parts[i] = [analysis.part for analysis in piece]
                _save_parts(work, i, parts[i])
                piece = fresh()
        for piece_parts in parts:
            for result, part in zip(results, piece_parts):
                result.merge(part)
        return results
    # A stream: pieces are runs of blocks in reading order.
    per = max(1, PIECE_ROWS // chunk)
    piece = None
    index = 0
    count = 0
    blocks = prefetched(source.blocks(samples, selection, chunk))  # read one block ahead
    if stream_filter is not None:
        blocks = stream_filter(blocks)

    def finish(piece):
        if piece is not None:
            piece_parts = [analysis.part for analysis in piece]
            _save_parts(work, index, piece_parts)
            for result, part in zip(results, piece_parts):
                result.merge(part)

    for block in blocks:
        if count == 0:
            saved = _load_parts(work, index, len(analyses))
            piece = None if saved is not None else fresh()
            if saved is not None:
                for result, part in zip(results, saved):
                    result.merge(part)
        if piece is not None:
            scan_blocks([block], piece, qc)
        if progress is not None:
            progress(len(block.values))
        count += 1
        if count == per:
            finish(piece)
            index, count = index + 1, 0
    if count:
        finish(piece)
    return results


def _step2_dask(
    source, samples, pieces, todo, analyses, qc, chunk, distributed, parts, work, progress
):
    from .distributed import _connect, _dask
    from .scan import scan_piece

    dist = _dask()
    address, n_workers = distributed
    client, cluster = _connect(dist, address, n_workers)
    try:
        reader = source.reader()
        shared = client.scatter(analyses, broadcast=True)
        futures = {
            client.submit(scan_piece, reader, samples, pieces[i], shared, qc, chunk, pure=False): i
            for i in todo
        }
        for future in dist.as_completed(list(futures)):
            i = futures[future]
            parts[i] = future.result()
            _save_parts(work, i, parts[i])
            if progress is not None:
                progress(parts[i][0].seen)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def _save_parts(work: WorkFolder, index: int, parts: list):
    """The parts of one piece, one file per phenotype; the piece counts as finished when every
    phenotype's file is there (the last one is written last)."""
    for k, part in enumerate(parts):
        _save_part(work, f"s2-{index:06d}-{k:04d}.npz", part)


def _load_parts(work: WorkFolder, index: int, count: int) -> Optional[list]:
    parts = [_load_part(work, f"s2-{index:06d}-{k:04d}.npz") for k in range(count)]
    return None if any(part is None for part in parts) else parts


_COUNTERS = ("seen", "failed_geno", "failed_maf", "failed_info", "failed_mac", "failed_hwe")


def _save_part(work: WorkFolder, name: str, part: ScanPart):
    """A scan piece as arrays only (no pickles): its rows merged into one block."""
    arrays = {}
    meta = {
        "columns": list(part.columns),
        "a1_is_alt": part.a1_is_alt,
        **{name: getattr(part, name) for name in _COUNTERS},
        "has_index": bool(part.index),
        "has_desc": bool(part.desc),
        "stats": [],
        "text": [],
    }
    if part.index:
        arrays["index"] = np.concatenate(part.index)
    if part.desc:
        for name in part.desc[0]:
            values = [v for d in part.desc for v in list(d[name])]
            arrays["desc_" + name] = np.array(values) if values else np.zeros(0)
        meta["desc"] = list(part.desc[0])
    arrays["a1"] = np.array(part.a1, dtype=str) if part.a1 else np.zeros(0, dtype=str)
    if part.stats:
        for name in part.stats[0]:
            values = [blk[name] for blk in part.stats]
            if isinstance(values[0], list):
                arrays["stat_" + name] = np.array([v for vs in values for v in vs], dtype=str)
                meta["text"].append(name)
            else:
                arrays["stat_" + name] = np.concatenate(values)
            meta["stats"].append(name)
    arrays["meta"] = np.frombuffer(json.dumps(meta).encode(), dtype=np.uint8)
    work.save_npz(name, arrays)


def _load_part(work: WorkFolder, name: str) -> Optional[ScanPart]:
    data = work.load_npz(name)
    if data is None or "meta" not in data:
        return None
    try:
        meta = json.loads(data["meta"].tobytes().decode())
        part = ScanPart()
        part.columns = tuple(meta["columns"])
        part.a1_is_alt = bool(meta["a1_is_alt"])
        for name in _COUNTERS:
            setattr(part, name, int(meta[name]))
        if meta["has_index"]:
            part.index = [data["index"]]
        if meta["has_desc"]:
            desc = {}
            for name in meta["desc"]:
                values = data["desc_" + name]
                desc[name] = values.astype(np.int64) if name == "POS" else values.tolist()
            part.desc = [desc]
        part.a1 = data["a1"].tolist()
        if meta["stats"]:
            stats = {}
            for name in meta["stats"]:
                values = data["stat_" + name]
                stats[name] = values.tolist() if name in meta["text"] else values
            part.stats = [stats]
        return part
    except (KeyError, ValueError, TypeError):
        return None


# ---- the pipeline's entry --------------------------------------------------------------------


@dataclass
class WgrPhenotype:
    """A phenotype of a --wgr run: its number in the run, name, whether it is case/control, and
    its raw values over the analysed samples (0/1 for case/control)."""

    number: int
    name: str
    binary: bool
    values: np.ndarray


class WgrRun:
    """--wgr in a run: the work folder, step 1 (or a LOCO file of an earlier run) per set of
    analysed samples, and one step-2 scan for every phenotype. `single`: the run has one
    phenotype (its LOCO file is PREFIX.loco, else PREFIX.NAME.loco); `mode` the Firth mode of
    case/control phenotypes."""

    def __init__(self, options, source, run_files, works: list, single: bool, mode: str):
        self.options = options
        self.source = source
        self.run_files = run_files
        self.single = single
        self.mode = mode
        self.work = WorkFolder(options.out, run_key(options, []))
        works.append(self.work)
        self.distributed = (options.dask, options.workers) if options.distributed else None
        self.groups = 0
        self.analyses = {}  # phenotype number -> scan.Analysis of step 2
        self.ctx = None

    def fit_group(self, phenotypes: list, index: list, columns, context, files: dict) -> list:
        """Step 1 for phenotypes (WgrPhenotype) that share their analysed samples (`index`,
        file indices; `columns`: their columns among the step-2 scan's samples, None for all),
        and their step-2 models; writes their LOCO files into the run's staging folder (from
        step 1, not from a --loco input). Returns the summary entries of each phenotype.
        `context`: a scan.FitContext of the group (samples, QC, threads, progress)."""
        ctx, options, source = context, self.options, self.source
        self.ctx = ctx
        design = ctx.design
        tag = f"{self.groups}-"
        self.groups += 1
        ys, scales, targets = [], [], []
        for ph in phenotypes:
            y, scale = adjusted_phenotype(ph.values, design.basis)
            ys.append(y)
            scales.append(scale)
            targets.append(
                BinaryTarget(ph.values, null_logistic(ph.values, design.columns))
                if ph.binary
                else None
            )
        iids = [source.iids[j] for j in index]
        fids = [source.fids[j] for j in index] if source.fids else None
        facts = [{"block": options.wgr_block, "folds": options.wgr_folds} for _ in phenotypes]
        if options.loco is not None:
            chroms, loco = read_loco(options.loco, iids)
            locos = [loco]
            facts[0]["loco_input"] = options.loco
        else:
            saved = [self.work.load_npz(f"loco-{ph.number:04d}.npz") for ph in phenotypes]
            if all(d is not None and d["loco"].shape[0] == len(iids) for d in saved):
                chroms = saved[0]["chroms"].tolist()
                locos = [d["loco"] for d in saved]
                for fact, d in zip(facts, saved):
                    fact.update(json.loads(d["facts"].tobytes().decode()))
            else:
                update, close = ctx.progress(
                    source.n_sites if source.seekable else None, "whole-genome regression"
                )
                try:
                    fit = fit_step1(
                        source,
                        ctx.samples,
                        np.column_stack(ys),
                        ctx.qc,
                        Step1(options.wgr_block, options.wgr_folds, options.memory, options.seed),
                        self.work,
                        ctx.threads,
                        self.distributed,
                        update,
                        targets,
                        tag,
                    )
                finally:
                    close()
                chroms = fit.chroms
                locos = [fit.loco[j] for j in range(len(phenotypes))]
                for j, ph in enumerate(phenotypes):
                    facts[j].update(
                        {
                            "blocks": fit.blocks,
                            "variants": fit.variants,
                            "heritability_grid": list(H2_LEVEL0),
                            "scale": "linear predictor" if ph.binary else "phenotype",
                            **fit.level1[j],
                        }
                    )
                    self.work.save_npz(
                        f"loco-{ph.number:04d}.npz",
                        {
                            "loco": locos[j],
                            "chroms": np.array(chroms, dtype=str),
                            "facts": np.frombuffer(json.dumps(facts[j]).encode(), dtype=np.uint8),
                        },
                    )
            if self.run_files is not None:
                for ph, loco in zip(phenotypes, locos):
                    suffix = LOCO if self.single else f".{ph.name}{LOCO}"
                    write_loco(self.run_files.path(suffix), fids, iids, chroms, loco)
                    files["loco" if self.single else f"{ph.name}.loco"] = self.run_files.final(
                        suffix
                    )
        site_chrom = site_names = None
        if source.seekable:
            site_names, site_chrom = site_chromosomes(source)
        for j, ph in enumerate(phenotypes):
            loco = np.ascontiguousarray(locos[j])
            if ph.binary:
                model = LocoLogisticModel(
                    np.ascontiguousarray(ph.values),
                    loco,
                    list(chroms),
                    np.ascontiguousarray(design.columns),
                    ctx.threads,
                    1.0,
                    site_chrom,
                    site_names,
                    ph.values == 1.0,
                    self.mode,
                )
            else:
                model = LocoModel(
                    ys[j], loco, list(chroms), design.basis, ctx.threads, scales[j], site_chrom,
                    site_names,
                )  # fmt: skip
            self.analyses[ph.number] = Analysis(model, ScanPart(), columns)
            facts[j]["chromosomes"] = list(chroms)
        return [{"wgr": fact} for fact in facts]

    def scan(self, samples, selection, update, stream_filter=None) -> list:
        """Step 2 of every phenotype over `selection`, reading the samples `samples` (file
        indices, None for all); one ScanPart per phenotype, in their order. `stream_filter`: the
        run's filter of a stream's blocks (its region and ID lists)."""
        ctx = self.ctx
        analyses = [self.analyses[k] for k in sorted(self.analyses)]
        return scan_step2(
            self.source,
            samples,
            selection,
            analyses,
            ctx.qc,
            ctx.chunk,
            ctx.threads,
            self.work,
            self.distributed,
            update,
            stream_filter,
        )
