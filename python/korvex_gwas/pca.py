"""Ancestry covariates: the leading principal components of the genotypes.

PLINK input: the randomized SVD of the standardised genotype matrix streamed from the .bed
(`block_randomized_svd_bed`) over the analysed samples. VCF input: the leading eigenvectors of
the genomic relationship matrix (`grm_pca_vcf`) of all samples of the file, restricted to the
analysed samples (while the module lacks it: the dense randomized SVD of the standardised
genotypes of the analysed samples, held in memory). Both take every variant of the input that passes --maf/--geno, judged over all
samples of the file as the module's readers judge them; --chr/--from-bp/--to-bp restrict only the
tested variants, so the components describe the whole genome.
"""
from __future__ import annotations

import os

import numpy as np

import korvex

from .errors import GwasError
from .scan import QcRule, prepare

N_ITER = 4
OVERSAMPLE = 10


def _cpu_count() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not Linux
        return os.cpu_count() or 1


def principal_components(source, k: int, samples, qc: QcRule, threads: int, seed: int, chunk: int):
    """(scores, eigenvalues): scores (analysed samples x k), eigenvalues of the relationship
    matrix in descending order."""
    threads = threads or _cpu_count()
    n_file = len(source.iids)
    n = len(samples) if samples is not None else n_file
    n_fit = n if source.kind == "plink" else n_file
    if k >= n_fit:
        raise GwasError(f"--pcs {k} is too large: at most {n_fit - 1} components for {n_fit} "
                        "samples")
    oversample = min(OVERSAMPLE, n_fit - k)
    try:
        if source.kind == "plink":
            if source.n_sites <= k:
                raise GwasError(f"--pcs {k} is too large: the input has {source.n_sites} variants")
            oversample = min(oversample, source.n_sites - k)
            u, s, vt = korvex.block_randomized_svd_bed(
                source.prefix, k, oversample, N_ITER, maf=qc.maf, miss=qc.geno, center=True,
                scale=True, impute=True, seed=seed, threads=threads, sample_indices=samples)
            return u, s * s / vt.shape[1]
        if source.kind == "vcf" and hasattr(korvex, "grm_pca_vcf"):
            values, vectors = korvex.grm_pca_vcf(source.path, k, oversample, N_ITER, qc.maf,
                                                 qc.geno, seed, threads)
            vectors = vectors[:, ::-1]
            if samples is not None:
                vectors = vectors[samples]
            return np.ascontiguousarray(vectors), values[::-1].copy()
        return _dense_pcs(source, k, samples, qc, seed, chunk)
    except RuntimeError as exc:
        raise GwasError(f"--pcs {k}: {exc}") from None


def _dense_pcs(source, k, samples, qc, seed, chunk):
    """The dense randomized SVD of the standardised genotypes held in memory (samples x
    variants), for a module without the GRM PCA of VCF files."""
    rows = []
    for block in source.blocks(samples, None, chunk):
        g = prepare(block.values, qc).filled.astype(np.float64)
        p = g.mean(axis=1) / 2.0
        sd = np.sqrt(2.0 * p * (1.0 - p))
        z = (g - 2.0 * p[:, None]) / np.where(sd > 0, sd, 1.0)[:, None]
        rows.append(z[sd > 0])
    a = np.ascontiguousarray(np.concatenate(rows).T) if rows else np.zeros((0, 0))
    if a.shape[1] <= k:
        raise GwasError(f"--pcs {k} is too large: {a.shape[1]} variants pass QC")
    oversample = min(OVERSAMPLE, min(a.shape) - k)
    u, s, _ = korvex.block_randomized_svd(a, k, oversample, N_ITER, seed=seed)
    return u, s * s / a.shape[1]
