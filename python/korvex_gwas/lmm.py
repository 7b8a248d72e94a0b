"""The mixed model's preparation: kinship from the genotypes, its eigendecomposition, the rotation
of phenotype and covariates, and the variance ratio of the covariates-only (null) model."""

from __future__ import annotations

import math
from typing import Optional

import numpy as np

from .errors import GwasError
from .scan import LmmModel, QcRule, prepare

LOG_2PI = math.log(2.0 * math.pi)


def kinship(blocks, qc: QcRule, n: int, progress=None, threads: int = 0):
    """The genomic relationship matrix of n samples (VanRaden's first method): ZZ'/sum 2p(1-p),
    Z the centred mean-filled dosages of the variants that pass QC. Returns (K, variants).

    The sums are native (korvex_gwas._native.KinshipSums on `threads` workers, 0 the default
    pool, with the interpreter lock released): rows of hard calls by exact integer products plus
    the terms of their missing calls and means, rows of dosages by float64 products; each element
    is the same function of the rows whatever the thread count and the blocks."""
    from ._native import KinshipSums

    sums = KinshipSums(n, threads=threads)
    used = 0
    for block in blocks:
        prep = prepare(block.values, qc, getattr(block, "dosage", False))
        if progress is not None:
            progress(len(prep.keep))
        if not len(prep.filled):
            continue
        sums.add(prep.filled)
        used += len(prep.filled)
    if not used:
        raise GwasError("no polymorphic variant left for the kinship matrix")
    try:
        k, _, _ = sums.matrix()
    except ValueError:
        raise GwasError("no polymorphic variant left for the kinship matrix") from None
    return k, used


def reml_null(s, x, y, log10_lambda):
    """Restricted log-likelihood of y_rot ~ N(X_rot b, sigma^2 diag(s + lambda)) with sigma^2
    profiled out, at each value of log10(lambda)."""
    lam = 10.0 ** np.atleast_1d(np.asarray(log10_lambda, dtype=np.float64))
    v = s[None, :] + lam[:, None]
    w = 1.0 / v
    a = np.einsum("gi,ic,id->gcd", w, x, x)
    b = np.einsum("gi,ic,i->gc", w, x, y)
    beta = np.linalg.solve(a, b[..., None])[..., 0]
    r = y[None, :] - beta @ x.T
    rss = np.sum(w * r * r, axis=1)
    df = len(y) - x.shape[1]
    logdet = np.linalg.slogdet(a)[1]
    return 0.5 * df * (math.log(df) - 1.0 - LOG_2PI) - 0.5 * (
        logdet + df * np.log(rss) + np.log(v).sum(axis=1)
    )


def null_log10_lambda(s, x, y, low, high, grid=101, tol=1e-6):
    """log10 of the variance ratio that maximises the null model's restricted likelihood in
    [low, high]: the best point of a grid, refined by golden-section search between its
    neighbours."""
    xs = np.linspace(low, high, grid)
    ll = reml_null(s, x, y, xs)
    best = int(np.nanargmax(ll))
    a, b = xs[max(best - 1, 0)], xs[min(best + 1, grid - 1)]
    ratio = (math.sqrt(5.0) - 1.0) / 2.0
    c, d = b - ratio * (b - a), a + ratio * (b - a)
    fc, fd = reml_null(s, x, y, [c, d])
    while b - a > tol:
        if fc >= fd:
            b, d, fd = d, c, fc
            c = b - ratio * (b - a)
            fc = reml_null(s, x, y, c)[0]
        else:
            a, c, fc = c, d, fd
            d = a + ratio * (b - a)
            fd = reml_null(s, x, y, d)[0]
    return float((a + b) / 2.0)


def mixed_model(
    k, x, y, fixed: bool, threads: int, low=-5.0, high=5.0, scale: float = 1.0
) -> LmmModel:
    """Rotates phenotype and covariates into the eigenbasis of the kinship matrix `k`; with
    `fixed`, estimates the variance ratio once under the null model. `scale`: the phenotype's
    scale, by which BETA and SE are multiplied (y standardised)."""
    s, u = eigh(k)
    s = np.maximum(s, 0.0)  # rounding leaves the smallest eigenvalues slightly negative
    xrot = np.ascontiguousarray(u.T @ x)
    yrot = np.ascontiguousarray(u.T @ y)
    u = np.ascontiguousarray(u, dtype=np.float32)  # the markers' rotation (LmmModel)
    log10_lambda = null_log10_lambda(s, xrot, yrot, low, high) if fixed else None
    return LmmModel(
        s=np.ascontiguousarray(s),
        u=u,
        xrot=xrot,
        yrot=yrot,
        log10_lambda=log10_lambda,
        low=low,
        high=high,
        threads=threads,
        scale=scale,
    )


def eigh(k: np.ndarray, overwrite: bool = False):
    """Eigenvalues (ascending) and eigenvectors (columns) of the symmetric matrix `k`, by LAPACK's
    divide-and-conquer driver (syevd): SciPy's when SciPy is installed (it measured 13-20% less
    CPU than NumPy's on kinship matrices of a few thousand samples), else NumPy's. `overwrite`:
    `k` may be used as workspace."""
    try:
        from scipy.linalg import eigh as scipy_eigh
    except ImportError:  # SciPy is optional
        return np.linalg.eigh(k)
    # A symmetric C-ordered matrix is its own transpose: handing LAPACK the Fortran-ordered view
    # spares a copy.
    a = k.T if k.flags.c_contiguous else k
    return scipy_eigh(a, driver="evd", overwrite_a=overwrite, check_finite=False)


# ---- leave one chromosome out ----------------------------------------------------------------


class ChromosomeSums:
    """The kinship sums of each chromosome (Z'Z over its variants that pass QC, and their sum of
    2p(1-p)), from one pass over the genotypes, and the kinship matrix of every chromosome but
    one: (total - that chromosome's sums) / (total den - its den). The sums of each chromosome are
    kept in memory up to `budget` bytes in all, beyond that in an anonymous temporary file (gone
    when the process ends, whatever happens); every element is the same sum in the same order
    whatever the thread count."""

    def __init__(self, n: int, threads: int = 0, budget: int = 2048 << 20):
        self.n = n
        self.threads = threads
        self.budget = budget
        self.names: list = []  # chromosomes in order of first appearance
        self._sums: dict = {}  # name -> [Z'Z (n x n), den, variants used]
        self._held = 0
        self._spill = None
        self._current = None  # (name, KinshipSums) being accumulated
        self.total = None
        self.den = 0.0
        self.used = 0

    def add(self, name: str, rows: Optional[np.ndarray]):
        """Adds filled rows (float32, variants x samples; None or empty: none) of chromosome
        `name`. Rows of one chromosome usually come together; a chromosome met again later adds
        to its sums."""
        from ._native import KinshipSums

        if self._current is None or self._current[0] != name:
            self._finish()
            if name not in self._sums:
                self.names.append(name)
                self._sums[name] = None
            self._current = (name, KinshipSums(self.n, threads=self.threads), [0])
        if rows is not None and len(rows):
            self._current[1].add(rows)
            self._current[2][0] += len(rows)

    def _finish(self):
        if self._current is None:
            return
        name, sums, used = self._current
        self._current = None
        try:
            k, den, _ = sums.matrix()
            k *= den  # back to Z'Z
        except ValueError:  # no row with variation: nothing to add
            k, den = None, 0.0
        old = self._sums[name]
        if old is not None:
            if k is not None:
                if old[0] is None:
                    old[0] = self._keep(k)
                else:
                    old[0][...] += k
            old[1] += den
            old[2] += used[0]
        else:
            self._sums[name] = [None if k is None else self._keep(k), den, used[0]]

    def _keep(self, k: np.ndarray) -> np.ndarray:
        """`k` itself while the sums held fit the budget, else a copy in the temporary file."""
        if self._held + k.nbytes <= self.budget:
            self._held += k.nbytes
            return k
        import tempfile

        if self._spill is None:
            import weakref

            self._spill = tempfile.TemporaryFile(prefix="korvex-gwas-kinship-")
            self._offset = 0
            weakref.finalize(self, self._spill.close)
        kept = np.memmap(self._spill, np.float64, "w+", self._offset, k.shape)
        self._offset += k.nbytes
        kept[...] = k
        kept.flush()
        return kept

    def close(self):
        """Ends the pass: the total over every chromosome, in order of first appearance."""
        self._finish()
        self.total = np.zeros((self.n, self.n))
        self.den, self.used = 0.0, 0
        for name in self.names:
            zz, den, used = self._sums[name]
            if zz is not None:
                self.total += zz
            self.den += den
            self.used += used

    def without(self, name: str) -> tuple:
        """(kinship matrix of every chromosome but `name`, its variants)."""
        zz, den, used = self._sums.get(name) or (None, 0.0, 0)
        rest = self.den - den
        if not rest > 0.0:
            raise GwasError(
                f"no polymorphic variant outside chromosome {name} left for its kinship matrix "
                "(leave-one-chromosome-out: each chromosome's comes from the others)"
            )
        k = self.total - zz if zz is not None else self.total.copy()
        k /= rest
        return k, self.used - used


def chromosome_sums(blocks, qc: QcRule, n: int, chroms_of, progress=None, threads=0, budget=None):
    """ChromosomeSums over `blocks` (the kinship's QC and fill as `kinship`); `chroms_of(block)`
    gives the chromosome name of each row of a block."""
    sums = ChromosomeSums(n, threads, 2048 << 20 if budget is None else budget)
    for block in blocks:
        prep = prepare(block.values, qc, getattr(block, "dosage", False))
        if progress is not None:
            progress(len(prep.keep))
        names = chroms_of(block)
        kept = np.cumsum(prep.keep) - prep.keep  # rows of prep.filled before each row
        start = 0
        while start < len(names):
            stop = start + 1
            while stop < len(names) and names[stop] == names[start]:
                stop += 1
            first = int(kept[start])
            last = int(kept[stop - 1] + prep.keep[stop - 1])
            sums.add(names[start], prep.filled[first:last])
            start = stop
    sums.close()
    if not sums.names:
        raise GwasError("no variant left for the kinship matrix")
    if len(sums.names) < 2:
        raise GwasError(
            f"the leave-one-chromosome-out mixed model needs variants on at least two "
            f"chromosomes (each chromosome's kinship matrix comes from the others); the genotypes "
            f"hold only chromosome {sums.names[0]}"
        )
    if not sums.den > 0.0:
        raise GwasError("no polymorphic variant left for the kinship matrix")
    return sums


class LocoKinship:
    """The eigendecompositions of the leave-one-chromosome-out kinship matrices of one set of
    samples, made as the scan reaches each chromosome and shared by the phenotypes scanned
    beside each other (the last one is kept: a file's chromosomes come one after the other, so
    each is decomposed once)."""

    def __init__(self, sums: ChromosomeSums):
        self.sums = sums
        self.decomposed = 0
        self._last = None  # (name, s, u, variants)

    def eigen(self, name: str) -> tuple:
        """(eigenvalues, eigenvectors in float64, the same in float32 and C order (the
        markers' rotation), variants) of the kinship without chromosome `name`."""
        if self._last is None or self._last[0] != name:
            self._last = None  # its memory is free before the next decomposition
            k, used = self.sums.without(name)
            s, u = eigh(k, overwrite=True)
            del k
            u32 = np.ascontiguousarray(u, dtype=np.float32)
            self._last = (name, np.maximum(s, 0.0), u, u32, used)
            self.decomposed += 1
        return self._last[1:]


class LocoLmmModel:
    """The mixed model of one phenotype with a kinship matrix per chromosome: a variant is tested
    in the eigenbasis of the kinship of every other chromosome (an LmmModel per chromosome, made
    when the scan reaches it), with the variance ratio estimated as the whole-genome model does
    (per marker by REML, or once per chromosome under the null model with `fixed`). `site_chrom`
    and `site_names`: a seekable source's chromosome code per site and the codes' names (None for
    a stream, whose blocks name their chromosomes). `facts`: filled as chromosomes are fitted
    (the summary's per-chromosome kinship variants and null models)."""

    def __init__(self, kin: LocoKinship, x, y, fixed: bool, threads: int, scale: float,
                 site_chrom=None, site_names=None, low=-5.0, high=5.0):  # fmt: skip
        self.kin = kin
        self.x = x
        self.y = y
        self.fixed = fixed
        self.threads = threads
        self.scale = scale
        self.site_chrom = site_chrom
        self.site_names = site_names
        self.low, self.high = low, high
        self.facts = {"chromosomes": {}}
        self._model = None  # (name, LmmModel)

    @property
    def columns(self) -> tuple:
        return ("BETA", "SE", "P") + (() if self.fixed else ("LAMBDA",))

    def __reduce__(self):
        raise TypeError("the leave-one-chromosome-out mixed model runs on one machine")

    def test(self, g: np.ndarray) -> dict:  # pragma: no cover - the scan calls test_block
        raise TypeError("leave-one-chromosome-out models test blocks (test_block)")

    def _fitted(self, name: str) -> LmmModel:
        if self._model is None or self._model[0] != name:
            self._model = None
            s, u, u32, used = self.kin.eigen(name)
            xrot = np.ascontiguousarray(u.T @ self.x)
            yrot = np.ascontiguousarray(u.T @ self.y)
            log10_lambda = None
            fact = {"kinship_variants": used}
            if self.fixed:
                log10_lambda = null_log10_lambda(s, xrot, yrot, self.low, self.high)
                fact["null_model"] = {"log10_lambda": log10_lambda, "lambda": 10.0**log10_lambda}
            self.facts["chromosomes"][name] = fact
            model = LmmModel(s, u32, xrot, yrot, log10_lambda, self.low, self.high, self.threads,
                             self.scale)  # fmt: skip
            self._model = (name, model)
        return self._model[1]

    def _names(self, block, rows: np.ndarray) -> list:
        if block.index is not None and self.site_chrom is not None:
            codes = self.site_chrom[np.asarray(block.index)[rows]]
            return [self.site_names[c] for c in codes.tolist()]
        return [block.desc["CHROM"][i] for i in rows.tolist()]

    def test_block(self, block, rows: np.ndarray, g: np.ndarray) -> dict:
        names = self._names(block, rows)
        parts = []
        start = 0
        while start < len(names):
            stop = start + 1
            while stop < len(names) and names[stop] == names[start]:
                stop += 1
            parts.append(self._fitted(names[start]).test(g[start:stop]))
            start = stop
        return {name: np.concatenate([part[name] for part in parts]) for name in self.columns}
