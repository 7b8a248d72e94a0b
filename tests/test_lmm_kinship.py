"""The mixed model's kinship matrix (korvex_gwas.lmm.kinship, native blocked sums) against NumPy
on the rows the reader gives: --geno/--maf judged, missing calls filled with the float32 mean of
the non-missing calls, rows centred in float64, Z'Z / sum 2p(1-p), to 1e-12 relative; at sample
counts that are not multiples of 4 or 8, sample subsets, missing calls and monomorphic rows; the
same bits for every thread count; blocks of hard calls and of dosages mixed; the interpreter lock
released while the sums run."""

import numpy as np
import pytest
from lock_check import run_beside_spinner
from plink_fixtures import random_genotypes, write_fileset

from korvex_gwas import GwasError
from korvex_gwas._native import KinshipSums
from korvex_gwas.genotypes import PlinkSource, Selection
from korvex_gwas.lmm import kinship
from korvex_gwas.scan import QcRule


def numpy_kinship(blocks, qc: QcRule):
    """Z'Z / den over the rows of `blocks` (-9 missing) that pass --geno and --maf."""
    rows = []
    for block in blocks:
        for x in np.asarray(block.values, dtype=np.float32):
            called = x >= 0
            count = int(called.sum())
            n = len(x)
            if (n - count) / n > qc.geno:
                continue
            freq = x[called].sum(dtype=np.float64) / (2 * count) if count else np.nan
            if count and min(freq, 1 - freq) < qc.maf:
                continue
            if not count and qc.maf > 0:
                continue
            mean = x[called].sum(dtype=np.float64) / count if count else 0.0
            rows.append(np.where(called, x, np.float32(mean)).astype(np.float64))
    g = np.array(rows)
    z = g - g.mean(axis=1, keepdims=True)
    p = np.clip(g.mean(axis=1) / 2, 0, 1)
    return z.T @ z / np.sum(2 * p * (1 - p)), len(g)


@pytest.mark.parametrize(
    "n, m, subset, missing, qc, chunk",
    [
        (37, 90, None, 0.05, QcRule(), 16),
        (41, 300, [0, 2, 3, 5, 8, 13, 21, 22, 30, 31, 34, 40], 0.1, QcRule(maf=0.05), 50),
        (64, 520, "odd", 0.0, QcRule(geno=0.02), 300),
        (9, 40, [1, 4, 8], 0.2, QcRule(maf=0.01, geno=0.5), 7),
    ],
)
def test_kinship_matches_numpy(tmp_path, n, m, subset, missing, qc, chunk):
    rng = np.random.default_rng(n * m)
    g = random_genotypes(rng, m, n, missing)
    g[3] = 1  # monomorphic rows: no variation, no 2p(1-p) (counted among the variants)
    g[5] = 0
    g[7] = -9
    g[7, 2] = 2
    prefix = str(tmp_path / "k")
    write_fileset(prefix, g)
    source = PlinkSource(prefix)
    samples = list(range(1, n, 2)) if subset == "odd" else subset
    k_samples = n if samples is None else len(samples)
    selection = Selection(count=source.n_sites)
    want, want_used = numpy_kinship(source.blocks(samples, selection, chunk), qc)
    results = []
    for threads in (1, 2, 3):
        k, used = kinship(source.blocks(samples, selection, chunk), qc, k_samples, threads=threads)
        results.append(k)
        assert used == want_used
    np.testing.assert_allclose(results[0], want, rtol=0, atol=1e-12 * np.abs(want).max())
    np.testing.assert_array_equal(results[0], results[0].T)
    for k in results[1:]:
        np.testing.assert_array_equal(k, results[0])


def test_kinship_without_variation_is_an_error(tmp_path):
    prefix = str(tmp_path / "flat")
    g = np.zeros((4, 10), dtype=np.int8)
    g[1] = 2
    g[2, 3] = -9
    write_fileset(prefix, g)
    source = PlinkSource(prefix)
    blocks = source.blocks(None, Selection(count=4), 2)
    with pytest.raises(GwasError, match="no polymorphic variant left for the kinship matrix"):
        kinship(blocks, QcRule(), 10)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: KinshipSums(0), "at least one sample"),
        (lambda: KinshipSums(3).add(np.zeros((2, 4), np.float32)), "4 samples, expected 3"),
        (lambda: KinshipSums(3).add(np.zeros((2, 3), np.float64)), "float32"),
    ],
)
def test_kinship_sums_refuse_bad_input(call, error):
    with pytest.raises((ValueError, TypeError), match=error):
        call()


@pytest.mark.parametrize("dosages", [False, True])
def test_kinship_sums_release_the_lock(dosages):
    rng = np.random.default_rng(1)
    g = rng.integers(0, 3, size=(3000, 1200)).astype(np.float32)  # about 2e9 multiply-adds
    if dosages:
        g += rng.random(g.shape, dtype=np.float32) * 0.25
    sums = KinshipSums(1200, threads=1)
    # The products of hard calls are made when their buffer is full or by matrix().
    _, longest, duration = run_beside_spinner(lambda: (sums.add(g), sums.matrix()))
    assert longest < 0.5 * duration, (longest, duration)


def filled_rows(rng, m: int, n: int, dosages: bool) -> np.ndarray:
    """Rows as the reader gives them: hard calls with a few missing ones filled with the float32
    mean of the others (a constant row and an all-missing one among them), or dosages."""
    if dosages:
        return (rng.random((m, n)) * 2).astype(np.float32)
    g = rng.binomial(2, rng.uniform(0.02, 0.98, (m, 1)), (m, n)).astype(np.float32)
    missing = rng.random((m, n)) < rng.uniform(0, 0.1, (m, 1))
    g[0] = 2.0
    missing[-1] = m > 1
    for row, hole in zip(g, missing):
        row[hole] = np.float32(row[~hole].mean(dtype=np.float64)) if (~hole).any() else 0.0
    return g


@pytest.mark.parametrize(
    "n, kinds",
    [(53, "cccc"), (40, "cdcd"), (97, "dddc"), (1, "cd"), (64, "dddd")],
)
def test_kinship_sums_of_calls_and_dosages_match_numpy(n, kinds):
    # Blocks of hard calls (c: integer sums) and of dosages (d: float64 products) in any order.
    rng = np.random.default_rng(n)
    sizes = [7, 120, 1, 60][: len(kinds)]
    blocks = [filled_rows(rng, m, n, kind == "d") for m, kind in zip(sizes, kinds)]
    g = np.concatenate(blocks).astype(np.float64)
    mean = g.mean(axis=1, keepdims=True)
    z = g - mean
    p = np.clip(mean[:, 0] / 2, 0, 1)
    den = np.sum(2 * p * (1 - p))
    want = z.T @ z / den
    results = []
    for threads in (1, 2, 3):
        sums = KinshipSums(n, threads=threads)
        for block in blocks:
            sums.add(block)
        k, got_den, variants = sums.matrix()
        assert variants == len(g)
        np.testing.assert_allclose(got_den, den, rtol=1e-14)
        results.append(k)
    # The error is that of sums of uncentred products (a single sample: no variation, zero).
    scale = np.abs(want).max() if n > 1 else np.sum(g * g) / den
    np.testing.assert_allclose(results[0], want, rtol=0, atol=1e-12 * scale)
    for k in results[1:]:
        np.testing.assert_array_equal(k, results[0])
