"""block_randomized_svd_bed: the randomized SVD streamed from a PLINK fileset.

References are independent of the implementation: the standardised matrix is built with NumPy
from the fixture's genotypes and the site QC reference of plink_fixtures, then decomposed by a
NumPy transcription of the algorithm (same test matrix span) or by numpy.linalg.svd."""

import inspect
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from lock_check import run_beside_spinner
from plink_fixtures import random_genotypes, reference_qc, write_fileset

import korvex

svd_bed = korvex.block_randomized_svd_bed

M, N = 300, 41


@pytest.fixture(scope="module")
def cohort(tmp_path_factory):
    """41 samples x 300 variants with missing calls, a monomorphic variant (index 7), a variant
    whose calls are all missing (index 11) and one with a single call (index 12)."""
    rng = np.random.default_rng(0)
    g = random_genotypes(rng, M, N, missing_rate=0.05)
    g[7] = 0
    g[11] = -9
    g[12] = -9
    g[12, 3] = 2
    prefix = str(tmp_path_factory.mktemp("bedsvd") / "cohort")
    write_fileset(prefix, g)
    return prefix, g


def standardised(
    g,
    center=True,
    scale=False,
    impute=True,
    maf=0.0,
    miss=1.0,
    sample_indices=None,
    snp_indices=None,
):
    """The matrix the call decomposes (variants x samples), built with NumPy. With impute off a
    missing call contributes nothing: mean and scale come from the called samples, and the entry
    is 0 after centring (0 without centring)."""
    idx, rows, _ = reference_qc(g, maf=maf, miss=miss, fill=impute)
    x = rows.astype(np.float64)
    if snp_indices is not None:
        row_of = {v: r for r, v in enumerate(idx)}
        x = x[[row_of[v] for v in snp_indices if v in row_of]]
    if sample_indices is not None:
        x = x[:, sample_indices]
    called = x >= 0
    if not (center or scale):
        return np.where(called, x, 0.0)
    count = called.sum(axis=1)
    mu = np.where(called, x, 0.0).sum(axis=1) / np.maximum(count, 1)
    a = np.where(called, x - mu[:, None], 0.0)
    if scale:
        p = np.clip(mu / 2, 0.0, 1.0)
        var = 2 * p * (1 - p)
        a *= np.where(var > 0, 1 / np.sqrt(np.where(var > 0, var, 1.0)), 0.0)[:, None]
    a[count == 0] = 0.0
    return a


def transcription(a, k, oversample, n_iter, seed):
    """The algorithm in NumPy. Only the span of the test matrix matters, and the dense SVD of the
    identity with the same seed returns an orthonormal basis of exactly that span."""
    n = a.shape[1]
    l = k + oversample
    omega = korvex.block_randomized_svd(np.eye(n), l, 0, 0, 0, seed)[0]
    y = a @ omega
    for _ in range(n_iter):
        y = a @ (a.T @ y)
    q = np.linalg.qr(y)[0]
    b = q.T @ a
    lam, e = np.linalg.eigh(b @ b.T)
    top = np.argsort(-lam, kind="stable")[:k]
    s = np.sqrt(np.maximum(lam[top], 0.0))
    w = e[:, top]
    return ((w.T @ b) / s[:, None]).T, s, (q @ w).T


def assert_same_factors(got, want, tol):
    u, s, vt = got
    u0, s0, vt0 = want
    np.testing.assert_allclose(s, s0, rtol=tol)
    signs = np.sign(np.sum(u * u0, axis=0))
    np.testing.assert_allclose(u * signs, u0, atol=tol)
    np.testing.assert_allclose(vt * signs[:, None], vt0, atol=tol)


# ---- surface --------------------------------------------------------------------------------------


def test_signature_and_docstring():
    sig = inspect.signature(svd_bed)
    assert str(sig) == (
        "(prefix, k, oversample=10, n_iter=2, maf=0.0, miss=1.0, center=True, scale=False, "
        "impute=True, seed=0, threads=0, snp_range=None, snp_indices=None, bim_range=None, "
        "sample_ids=None, sample_indices=None, return_vt=True)"
    )
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert svd_bed.__doc__ == (
        "Blocked randomized SVD for PLINK bed/bim/fam (SNP-major).\n"
        "Returns (U, S, Vt) for the transposed orientation:\n"
        "  U: (n_samples, k), Vt: (k, n_snps_retained).\n"
        "Set return_vt=false to skip SNP-side vectors.\n"
        "Optional SNP/sample selection follows the BED reader rules."
    )


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        ({"k": -1}, OverflowError),
        ({"k": 2.0}, TypeError),
        ({"center": 1}, TypeError),
        ({"oversample": None}, TypeError),
        ({"snp_range": [0, 2]}, TypeError),
        ({"snp_range": (0, 1, 2)}, ValueError),
        ({"sample_ids": "s1"}, TypeError),
    ],
)
def test_argument_conversion(cohort, kwargs, exc):
    args = {"prefix": cohort[0], "k": 2, **kwargs}
    with pytest.raises(exc):
        svd_bed(**args)


# ---- the decomposition against NumPy --------------------------------------------------------------

CASES = [
    {},
    {"scale": True},
    {"center": False},  # raw dosages
    {"impute": False},
    {"impute": False, "scale": True},
    {"impute": False, "center": False},
    {"maf": 0.1, "miss": 0.08},
    {"sample_indices": [40, 3, 17, 0, 25, 9, 31, 12, 5, 38, 21, 14, 7, 29, 1, 33, 19, 10]},
    {"snp_indices": list(range(299, 0, -2)), "scale": True},
]


@pytest.mark.parametrize("threads", [0, 2])
@pytest.mark.parametrize("case", CASES, ids=lambda c: ",".join(c) or "defaults")
def test_matches_numpy_transcription(cohort, case, threads):
    prefix, g = cohort
    a = standardised(g, **case)
    want = transcription(a, 4, 6, 3, 11)
    got = svd_bed(prefix, 4, 6, 3, seed=11, threads=threads, **case)
    assert_same_factors(got, want, 1e-9)


@pytest.mark.parametrize("threads", [0, 2])
def test_wide_sketch(cohort, threads):
    """A sketch of 30 columns: rows of the thin matrices span several register chunks."""
    prefix, g = cohort
    want = transcription(standardised(g, impute=False), 13, 17, 2, 5)
    got = svd_bed(prefix, 13, 17, 2, impute=False, seed=5, threads=threads)
    assert_same_factors(got, want, 1e-9)


@pytest.mark.parametrize("threads", [0, 2])
@pytest.mark.parametrize("case", [{}, {"impute": False, "scale": True}], ids=["fill", "no-fill"])
def test_long_fileset_fills_the_row_batches(tmp_prefix, case, threads):
    """50,000 variants of 22 samples: the rows a worker gathers before the products run on them
    fill its batch (4,096 rows) and leave a partial one at the end of every piece, and 22 samples
    leave two empty slots in the last byte of each row."""
    g = random_genotypes(np.random.default_rng(7), 50000, 22, missing_rate=0.03)
    write_fileset(tmp_prefix, g)
    want = transcription(standardised(g, **case), 3, 5, 2, 9)
    got = svd_bed(tmp_prefix, 3, 5, 2, seed=9, threads=threads, **case)
    assert_same_factors(got, want, 1e-9)


def test_subset_by_ids_and_ranges(cohort):
    prefix, g = cohort
    picked = [30, 2, 11, 25, 19, 7, 40, 5, 14, 33, 8, 21]
    ids = [f"s{j}" for j in picked]
    by_ids = svd_bed(prefix, 3, 5, sample_ids=ids, snp_range=(40, 260))
    by_idx = svd_bed(prefix, 3, 5, sample_indices=picked, snp_indices=list(range(40, 260)))
    for x, y in zip(by_ids, by_idx):
        np.testing.assert_array_equal(x, y)
    # bim_range selects by position (the fixture's sites sit at 1000 + 10 i on chromosome 1).
    by_bim = svd_bed(prefix, 3, 5, sample_indices=picked, bim_range=("1", 1400, 3590))
    for x, y in zip(by_bim, by_idx):
        np.testing.assert_array_equal(x, y)
    a = standardised(g, sample_indices=picked, snp_indices=list(range(40, 260)))
    np.testing.assert_allclose(by_idx[1], transcription(a, 3, 5, 2, 0)[1], rtol=1e-9)


def test_shapes_and_return_vt(tmp_prefix):
    g = random_genotypes(np.random.default_rng(1), 1000, 30)
    write_fileset(tmp_prefix, g)
    u, s, vt = svd_bed(tmp_prefix, 5)
    assert (u.shape, s.shape, vt.shape) == ((30, 5), (5,), (5, 1000))
    for x in (u, s, vt):
        assert x.dtype == np.float64 and x.flags.c_contiguous and x.flags.writeable
    assert np.all(np.diff(s) <= 0)
    u2, s2, none = svd_bed(tmp_prefix, 5, return_vt=False)
    assert none is None
    np.testing.assert_array_equal(u2, u)
    np.testing.assert_array_equal(s2, s)


def test_modes_agree_and_zero_variance_variants_stay(cohort):
    """With scale on, the monomorphic variant and the all-missing one are rows of zeros in every
    mode: Vt keeps a (numerically) zero column for each, so its columns map to the variants whatever threads."""
    prefix, _ = cohort
    base = svd_bed(prefix, 4, scale=True, seed=3)
    assert base[2].shape == (4, M)
    for col in (7, 11):
        np.testing.assert_allclose(base[2][:, col], 0.0, atol=1e-12)
    same = svd_bed(prefix, 4, scale=True, seed=3, threads=1)
    for x, y in zip(base, same):
        np.testing.assert_array_equal(x, y)
    # scale implies centring: center=False changes nothing.
    for x, y in zip(base, svd_bed(prefix, 4, scale=True, center=False, seed=3)):
        np.testing.assert_array_equal(x, y)
    for threads in (2, 8):
        got = svd_bed(prefix, 4, scale=True, seed=3, threads=threads)
        assert_same_factors(got, base, 1e-10)
        for col in (7, 11):
            np.testing.assert_allclose(got[2][:, col], 0.0, atol=1e-12)


# ---- failures -------------------------------------------------------------------------------------

U64_MAX = 2**64 - 1


@pytest.mark.parametrize("threads", [0, 1, 2, 3])
@pytest.mark.parametrize(
    "kwargs, sequential, parallel",
    [
        ({"k": 0}, "k must be > 0", "k must be in 1..=41"),
        (
            {"k": 42, "oversample": 0},
            "k + oversample must be in 1..=n_samples",
            "k must be in 1..=41",
        ),
        ({"k": 0, "oversample": U64_MAX}, "k must be > 0", "k must be in 1..=41"),
        ({"k": 2, "oversample": U64_MAX - 1}, "k + oversample overflow", "k + oversample overflow"),
        (
            {"k": 32},
            "k + oversample must be in 1..=n_samples",
            "k + oversample must be in 1..=n_samples",
        ),
        ({"k": 2, "maf": 0.6}, "no variants left after QC", "no variants left after QC"),
        (
            {"k": 2, "oversample": 3, "snp_indices": [5, 8, 9, 10]},
            "k + oversample exceeds retained variant count",
            "k + oversample exceeds retained variant count",
        ),
        # Zero-variance rows count as retained in both modes.
        ({"k": 2, "oversample": 0, "scale": True, "snp_indices": [7, 11]}, None, None),
        (
            {"k": 2, "sample_indices": [1, 1]},
            "duplicate sample index: 1",
            "duplicate sample index: 1",
        ),
        # The sample selection is resolved first.
        (
            {"k": 2, "sample_ids": ["zz"], "snp_indices": [500]},
            "sample id not found: zz",
            "sample id not found: zz",
        ),
        (
            {"k": 2, "snp_range": (0, 301)},
            "invalid snp_range: (0, 301)",
            "invalid snp_range: (0, 301)",
        ),
        ({"k": 2, "bim_range": ("1", 5, 1)}, "bim_range start > end", "bim_range start > end"),
        (
            {"k": 2, "snp_range": (0, 2), "bim_range": ("1", 0, 1)},
            "Provide only one of snp_range, snp_indices, or bim_range",
            "Provide only one of snp_range, snp_indices, or bim_range",
        ),
    ],
)
def test_failure_messages(cohort, threads, kwargs, sequential, parallel):
    message = sequential if threads <= 1 else parallel
    if message is None:
        u, s, vt = svd_bed(cohort[0], threads=threads, **kwargs)
        assert vt.shape == (2, 2) and np.all(s == 0.0) and np.all(u == 0.0)
        return
    with pytest.raises(RuntimeError) as info:
        svd_bed(cohort[0], threads=threads, **kwargs)
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "threads, message", [(0, "no samples in genotype input"), (2, "no samples selected")]
)
def test_fileset_without_samples(tmp_prefix, threads, message):
    write_fileset(tmp_prefix, np.zeros((3, 0), np.int8))
    with pytest.raises(RuntimeError) as info:
        svd_bed(tmp_prefix, 1, threads=threads)
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "call",
    [
        "korvex.block_randomized_svd_bed(prefix, 2, threads=THREADS)",
        "korvex.grm_pca_bed(prefix, 2, 2, 1, 0.0, 1.0, 0, THREADS)",
    ],
    ids=["block_randomized_svd_bed", "grm_pca_bed"],
)
def test_worker_pool_failure_is_the_pools_own_message(cohort, call):
    """A pool that cannot be built ends the call with the pool's error text, without a prefix."""
    script = textwrap.dedent(
        """
        import resource, sys
        import korvex

        prefix = sys.argv[1]
        run = lambda threads: eval(sys.argv[2].replace("THREADS", str(threads)))
        run(2)
        with open("/proc/self/status") as f:
            vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
        limit = vm + (256 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            run(4000)
        except RuntimeError as e:
            print("RuntimeError:" + str(e))
        else:
            print("no error")
        print(run(2)[0].shape)
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", script, cohort[0], call],
        capture_output=True,
        text=True,
        env=dict(os.environ),
        timeout=120,
    )
    if "no error" in result.stdout:
        pytest.skip("the address-space limit did not stop thread creation here")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("RuntimeError:") and len(lines[0]) > len("RuntimeError:")
    assert not lines[0].startswith("RuntimeError:thread pool: "), lines[0]
    assert lines[1] in (f"({N}, 2)", "(2,)")  # the module still works (U, or the eigenvalues)


def test_reader_errors_are_runtime_errors(tmp_prefix):
    with pytest.raises(RuntimeError):
        svd_bed(tmp_prefix, 1)  # no such fileset
    write_fileset(tmp_prefix, np.zeros((3, 4), np.int8), header=b"\x6c\x1b\x00")
    with pytest.raises(RuntimeError) as info:
        svd_bed(tmp_prefix, 1)
    assert info.value.args == ("Only SNP-major BED supported",)


# ---- accuracy on a structured cohort --------------------------------------------------------------


def structured_genotypes(n, m, populations, fst, seed):
    """Balding-Nichols populations: allele frequencies drift from a shared spectrum."""
    rng = np.random.default_rng(seed)
    p = rng.uniform(0.05, 0.95, size=m)
    pop_p = rng.beta(
        p[:, None] * (1 - fst) / fst, (1 - p[:, None]) * (1 - fst) / fst, size=(m, populations)
    )
    freq = pop_p[:, np.arange(n) % populations]
    g = (rng.random((m, n)) < freq).astype(np.int8) + (rng.random((m, n)) < freq).astype(np.int8)
    g[rng.random((m, n)) < 0.01] = -9
    return g


def principal_angles(u, v):
    qu, qv = np.linalg.qr(u)[0], np.linalg.qr(v)[0]
    return np.arccos(np.clip(np.linalg.svd(qu.T @ qv, compute_uv=False), -1.0, 1.0))


def test_leading_components_of_a_structured_cohort(tmp_prefix):
    """Six populations: five components stand out from the noise."""
    g = structured_genotypes(500, 5000, populations=6, fst=0.1, seed=4)
    write_fileset(tmp_prefix, g)
    a = standardised(g, scale=True)
    s_ref = np.linalg.svd(a, compute_uv=False)
    assert s_ref[5] < 0.5 * s_ref[4]
    # Sample-side singular vectors: eigenvectors of A^T A.
    u_ref = np.linalg.eigh(a.T @ a)[1][:, ::-1][:, :5]
    for threads in (0, 2):
        u, s, _ = svd_bed(tmp_prefix, 5, n_iter=4, scale=True, threads=threads, return_vt=False)
        np.testing.assert_allclose(s, s_ref[:5], rtol=1e-6)
        assert principal_angles(u, u_ref).max() < 1e-3


def test_parallel_runs_are_bitwise_identical(tmp_prefix):
    """The parallel passes add their partial sums in an order fixed by block index, so runs with
    the same inputs, seed and threads agree to the last bit (48 blocks of 256 variants: the two
    workers interleave)."""
    write_fileset(tmp_prefix, random_genotypes(np.random.default_rng(5), 12288, 120, 0.02))
    runs = [svd_bed(tmp_prefix, 5, seed=3, threads=2) for _ in range(3)]
    for run in runs[1:]:
        for got, first in zip(run, runs[0]):
            np.testing.assert_array_equal(got, first)


# ---- the interpreter lock -------------------------------------------------------------------------


@pytest.mark.parametrize("threads", [0, 2])
def test_lock_is_released_during_the_passes(tmp_prefix, threads):
    g = random_genotypes(np.random.default_rng(2), 10000, 200, missing_rate=0.0)
    write_fileset(tmp_prefix, g)
    (u, s, vt), longest, duration = run_beside_spinner(
        lambda: svd_bed(tmp_prefix, 5, n_iter=6, return_vt=False, threads=threads)
    )
    assert u.shape == (200, 5) and vt is None
    assert longest < 0.5 * duration, (longest, duration)
