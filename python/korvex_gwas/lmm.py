"""The mixed model's preparation: kinship from the genotypes, its eigendecomposition, the rotation
of phenotype and covariates, and the variance ratio of the covariates-only (null) model."""

from __future__ import annotations

import math

import numpy as np

from .errors import GwasError
from .scan import LmmModel, QcRule, prepare

LOG_2PI = math.log(2.0 * math.pi)


def kinship(blocks, qc: QcRule, n: int, progress=None, threads: int = 0):
    """The genomic relationship matrix of n samples (VanRaden's first method): ZZ'/sum 2p(1-p),
    Z the centred mean-filled dosages of the variants that pass QC. Returns (K, variants).

    The sums are native (korvex_gwas._native.KinshipSums: float64 blocked products on `threads`
    workers, 0 the default pool, with the interpreter lock released); each element is the same
    sum in the same order whatever the thread count."""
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
    s, u = np.linalg.eigh(k)
    s = np.maximum(s, 0.0)  # rounding leaves the smallest eigenvalues slightly negative
    xrot = np.ascontiguousarray(u.T @ x)
    yrot = np.ascontiguousarray(u.T @ y)
    log10_lambda = null_log10_lambda(s, xrot, yrot, low, high) if fixed else None
    return LmmModel(
        s=np.ascontiguousarray(s),
        u=np.ascontiguousarray(u),
        xrot=xrot,
        yrot=yrot,
        log10_lambda=log10_lambda,
        low=low,
        high=high,
        threads=threads,
        scale=scale,
    )
