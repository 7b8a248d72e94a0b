#!/usr/bin/env python3
"""How the pipeline's PCA settings for a fileset (sketch width k + oversample, power iterations)
trade accuracy for passes: block_randomized_svd_bed's 10 components against the exact leading
eigenvectors of the relationship matrix of the standardised genotypes, on run_all.py's cohort of
8 populations (7 structured axes above a flat bulk of noise).

    .venv/bin/python bench/bench_pcs_accuracy.py [--samples 2000] [--variants 100000]
        [--threads 2]

The exact reference is the eigendecomposition of Z'Z, Z the standardised genotypes (each variant
centred and divided by sqrt(2p(1 - p)), as the SVD scales them), accumulated in float64 from
BedChunkReader's chunks. For every setting and two seeds it prints the relative error of the 7th
singular value, the correlation of the 7th component with the exact eigenvector, the largest
principal angle between the 7 leading components and the exact ones, and the time of the call.
"""

import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from run_all import plink_cohort  # noqa: E402

import korvex  # noqa: E402

K = 10
STRUCTURED = 7  # 8 populations
SETTINGS = [(4, 10), (4, 6), (3, 10), (3, 6), (2, 10)]  # (n_iter, oversample)


def exact_eigenpairs(prefix):
    reader = korvex.BedChunkReader(prefix)
    gram = None
    while (chunk := reader.next_chunk(2000)) is not None:
        x = chunk[0].astype(np.float64)
        mu = x.mean(axis=1, keepdims=True)
        p = np.clip(mu / 2, 0.0, 1.0)
        var = 2 * p * (1 - p)
        keep = var[:, 0] > 0
        z = (x[keep] - mu[keep]) / np.sqrt(var[keep])
        gram = z.T @ z if gram is None else gram + z.T @ z
    values, vectors = np.linalg.eigh(gram)
    return values[::-1], vectors[:, ::-1]


def largest_angle(a, b):
    qa, qb = np.linalg.qr(a)[0], np.linalg.qr(b)[0]
    cos = np.linalg.svd(qa.T @ qb, compute_uv=False)
    return float(np.degrees(np.arccos(np.clip(cos, -1.0, 1.0))).max())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--variants", type=int, default=100000)
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()
    prefix = plink_cohort(args.samples, args.variants, 0.01, populations=8, growing=True)["prefix"]
    values, vectors = exact_eigenpairs(prefix)
    print(f"{args.samples:,} x {args.variants:,}, 8 populations; exact singular values 1-12:")
    print("  " + " ".join(f"{v:.1f}" for v in np.sqrt(np.maximum(values[:12], 0.0))))
    print("n_iter oversample seed  s7 rel. error  corr(pc7)  angle(1-7) deg  seconds")
    for n_iter, oversample in SETTINGS:
        for seed in (0, 1):
            t = time.perf_counter()
            u, s, _ = korvex.block_randomized_svd_bed(
                prefix, K, oversample, n_iter, scale=True, seed=seed, threads=args.threads,
                return_vt=False,
            )  # fmt: skip
            spent = time.perf_counter() - t
            i = STRUCTURED - 1
            err = abs(s[i] / np.sqrt(values[i]) - 1)
            corr = abs(float(u[:, i] @ vectors[:, i]))
            angle = largest_angle(u[:, :STRUCTURED], vectors[:, :STRUCTURED])
            print(f"{n_iter:6d} {oversample:10d} {seed:4d}  {err:13.2e}  {corr:9.7f}  "
                  f"{angle:14.4f}  {spent:7.2f}", flush=True)  # fmt: skip


if __name__ == "__main__":
    main()
