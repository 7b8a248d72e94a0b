"""Ancestry covariates: the leading principal components of the genotypes.

PLINK input: the randomized SVD of the standardised genotype matrix streamed from the .bed
(`block_randomized_svd_bed`) over the analysed samples. VCF input: the leading eigenvectors of
the genomic relationship matrix (`grm_pca_vcf`) of all samples of the file, restricted to the
analysed samples. Both take every variant of the input that passes --maf/--geno, judged over all
samples of the file as the module's readers judge them; --chr/--from-bp/--to-bp restrict only the
tested variants, so the components describe the whole genome.
"""

from __future__ import annotations

import os

import numpy as np

import korvex

from .errors import GwasError
from .genotypes import Region
from .scan import QcRule

N_ITER = 4
OVERSAMPLE = 10
# The streamed SVD of a fileset sketches k + BED_OVERSAMPLE columns. Genotype spectra put a flat
# bulk of noise singular values under the structured ones, so the power iterations converge on the
# structured components at a rate set by that bulk, not by the sketch's width: 6 extra columns
# give the same leading components as 10 (eigenvalues to 1e-6, correlations with the exact
# eigenvectors 0.9999996, on 2,000 samples of 8 populations), while every pass costs in
# proportion to the width (16 columns for 10 components: whole cache lines of its tables).
BED_OVERSAMPLE = 6
EXACT_MAX_SAMPLES = 2000  # dosage input: ZZ' formed and decomposed exactly up to this many samples


def _cpu_count() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not Linux
        return os.cpu_count() or 1


def principal_components(source, k: int, samples, qc: QcRule, threads: int, seed: int):
    """(scores, eigenvalues): scores (analysed samples x k), eigenvalues of the relationship
    matrix in descending order; the source picks the method (bed_components, vcf_components)."""
    return source.components(k, samples, qc, threads or _cpu_count(), seed)


def _check_k(k: int, n_fit: int):
    if k >= n_fit:
        raise GwasError(
            f"--pcs {k} is too large: at most {n_fit - 1} components for {n_fit} samples"
        )


def bed_components(prefix, n_file, n_sites, k, samples, qc, threads, seed):
    """The randomized SVD of the standardised genotypes of a fileset (`n_file` samples,
    `n_sites` sites) over the analysed samples `samples` (None: all): their left singular vectors
    and S^2 / m."""
    n_fit = len(samples) if samples is not None else n_file
    _check_k(k, n_fit)
    if n_sites <= k:
        raise GwasError(f"--pcs {k} is too large: the input has {n_sites} variants")
    oversample = min(BED_OVERSAMPLE, n_fit - k, n_sites - k)
    try:
        u, s, vt = korvex.block_randomized_svd_bed(
            prefix,
            k,
            oversample,
            N_ITER,
            maf=qc.maf,
            miss=qc.geno,
            center=True,
            scale=True,
            impute=True,
            seed=seed,
            threads=threads,
            sample_indices=samples,
        )
    except RuntimeError as exc:
        raise GwasError(f"--pcs {k}: {exc}") from None
    return u, s * s / vt.shape[1]


def vcf_components(path, n_file, k, samples, qc, threads, seed):
    """The leading eigenvectors of the relationship matrix of all `n_file` samples of a VCF,
    restricted to the analysed samples `samples` (None: all), and its eigenvalues."""
    _check_k(k, n_file)
    oversample = min(OVERSAMPLE, n_file - k)
    try:
        values, vectors = korvex.grm_pca_vcf(
            path, k, oversample, N_ITER, qc.maf, qc.geno, seed, threads
        )
    except RuntimeError as exc:
        raise GwasError(f"--pcs {k}: {exc}") from None
    vectors = vectors[:, ::-1]
    if samples is not None:
        vectors = vectors[samples]
    return np.ascontiguousarray(vectors), values[::-1].copy()


def dosage_components(source, k: int, samples, qc: QcRule, seed: int, chunk: int):
    """(scores, eigenvalues) of a dosage input, as `principal_components` gives them for a
    fileset: the leading eigenpairs of ZZ'/m, Z (samples x m) the dosages of the m variants that
    pass QC over the analysed samples, mean-filled, centred and scaled to unit variance. Computed
    by a randomized range finder that streams the input once per product (2 + N_ITER passes),
    holding only n x (k + OVERSAMPLE) matrices. Up to EXACT_MAX_SAMPLES samples, ZZ' itself is
    formed in one pass and decomposed exactly: cheaper there than the passes, and exact."""
    from .scan import prepare

    n = len(samples) if samples is not None else len(source.iids)
    if k >= n:
        raise GwasError(f"--pcs {k} is too large: at most {n - 1} components for {n} samples")
    width = n if n <= EXACT_MAX_SAMPLES else k + min(OVERSAMPLE, n - k)

    def product(q):
        """(ZZ' q, m): one pass over the input; q None: (ZZ', m)."""
        out = np.zeros((n, n if q is None else q.shape[1]))
        used = 0
        for block in source.blocks(samples, source.select(Region()), chunk):
            prep = prepare(block.values, qc, True)
            z = prep.filled.astype(np.float64)
            if not len(z):
                continue
            z -= z.mean(axis=1, keepdims=True)
            sd = np.sqrt((z * z).mean(axis=1))
            z = z[sd > 0] / sd[sd > 0, None]
            used += len(z)
            out += z.T @ z if q is None else z.T @ (z @ q)
        return out, used

    if width == n:
        kk, used = product(None)
        if used <= k:
            raise GwasError(f"--pcs {k} is too large: {used} variants pass QC")
        values, vectors = np.linalg.eigh(kk)
        order = np.argsort(values)[::-1][:k]
        return np.ascontiguousarray(vectors[:, order]), values[order] / used
    rng = np.random.default_rng(seed)
    y, used = product(rng.standard_normal((n, width)))
    if used <= k:
        raise GwasError(f"--pcs {k} is too large: {used} variants pass QC")
    for _ in range(N_ITER):
        q, _ = np.linalg.qr(y)
        y, _ = product(q)
    q, _ = np.linalg.qr(y)
    kq, _ = product(q)
    values, vectors = np.linalg.eigh(q.T @ kq)
    order = np.argsort(values)[::-1][:k]
    scores = q @ vectors[:, order]
    return np.ascontiguousarray(scores), values[order] / used


def bfile_components(bfile: str, iids: list, k: int, qc: QcRule, threads: int, seed: int):
    """Components from a hard-call fileset (--pcs-bfile) for the analysed samples `iids`, matched
    by IID."""
    from .genotypes import PlinkSource

    source = PlinkSource(bfile)
    where = {iid: j for j, iid in enumerate(source.iids)}
    missing = [iid for iid in iids if iid not in where]
    if missing:
        raise GwasError(
            f"{bfile}.fam: {len(missing)} analysed samples are not in --pcs-bfile "
            f"(the first: '{missing[0]}')"
        )
    rows = [where[iid] for iid in iids]
    order = np.argsort(rows, kind="stable")
    scores, values = principal_components(source, k, sorted(rows), qc, threads, seed)
    # The fileset's samples come back in its own order; put them in the analysis order.
    out = np.empty_like(scores)
    out[order] = scores
    return np.ascontiguousarray(out), values
