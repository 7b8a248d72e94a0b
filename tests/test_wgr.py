"""Whole-genome regression with LOCO predictions (--wgr): step 1 against a direct NumPy
implementation of the two ridge levels written here (one linear solve per fold and shrinkage, no
eigendecomposition), step 2 against least squares of the LOCO-adjusted phenotype, and the run's
promises: the same bytes for any thread count, on Dask, after an interruption, from a reused
.loco file and from a VCF."""

import os

import numpy as np
import pytest

from korvex_gwas import GwasError, run_gwas, simulate
from korvex_gwas import wgr as wgr_module
from korvex_gwas.cli import main
from korvex_gwas.simulate import simulate_related_cohort, write_vcf

N, M, BLOCK = 240, 900, 100


@pytest.fixture(scope="module")
def cohort(tmp_path_factory):
    folder = tmp_path_factory.mktemp("wgr")
    c = simulate_related_cohort(
        str(folder / "c"), N, M, n_chrom=3, n_causal=30, related=0.5, seed=5
    )
    g = c.genotypes
    write_vcf(
        str(folder / "c.vcf"),
        c.iids,
        c.chrom,
        np.arange(1, M + 1) * 10,
        [f"rs{i + 1}" for i in range(M)],
        ["A"] * M,
        ["C"] * M,
        g,
    )
    return c


def _run(cohort, out, **kw):
    kw.setdefault("bfile", cohort.prefix)
    kw.setdefault("wgr_block", BLOCK)
    kw.setdefault("pheno_name", "QT")
    kw.setdefault("model", "wgr")
    return run_gwas(
        pheno=cohort.pheno_path,
        covar=cohort.covar_path,
        out=out,
        plots=False,
        report=False,
        progress=False,
        **kw,
    )


def test_simulated_relatedness_and_structure(tmp_path):
    """Genetic relationships of the pedigrees (siblings 1/2, first cousins 1/8, unrelated 0),
    from allele frequencies within each population, and a difference between populations."""
    c = simulate_related_cohort(
        str(tmp_path / "s"), 160, 6000, n_chrom=2, n_populations=2, fst=0.1, related=0.5
    )
    g = c.genotypes.astype(np.float64).T  # samples x variants
    g[g < 0] = np.nan
    rel = np.empty((len(g), len(g)))
    for pop in range(2):
        rows = np.flatnonzero(c.population == pop)
        p = np.nanmean(g[c.family < 0][c.population[c.family < 0] == pop], axis=0) / 2
        ok = (p > 0.05) & (p < 0.95)
        z = (g[rows][:, ok] - 2 * p[ok]) / np.sqrt(2 * p[ok] * (1 - p[ok]))
        z = np.nan_to_num(z)
        rel[np.ix_(rows, rows)] = z @ z.T / ok.sum()
    first = np.flatnonzero(c.family >= 0)[::4]  # first grandchild of each family
    siblings = [rel[i, i + 1] for i in first] + [rel[i + 2, i + 3] for i in first]
    cousins = [rel[i, i + 2] for i in first] + [rel[i + 1, i + 3] for i in first]
    unrelated = c.family < 0
    same_pop = c.population[:, None] == c.population[None, :]
    pairs = np.triu(np.outer(unrelated, unrelated) & same_pop, 1)
    assert np.mean(siblings) == pytest.approx(0.5, abs=0.04)
    assert np.mean(cousins) == pytest.approx(0.125, abs=0.03)
    assert abs(rel[pairs].mean()) < 0.04  # frequencies of 40 founders: bias -1/39
    # Population structure: allele frequencies differ between the populations.
    p0 = np.nanmean(g[c.population == 0], axis=0) / 2
    p1 = np.nanmean(g[c.population == 1], axis=0) / 2
    assert np.mean((p0 - p1) ** 2) > 0.01
    # The planted effects give the trait its heritability within populations.
    assert np.corrcoef(c.genetic, c.phenotype)[0, 1] > 0.5


@pytest.mark.parametrize("n", [157, 160])
def test_simulated_bed_holds_the_genotypes_for_any_thread_count(tmp_path, monkeypatch, n):
    """The .bed, decoded bit by bit here, holds the returned genotypes (a sample count that is
    not a multiple of four included), the same bytes for 1 and 3 threads over many blocks, and
    about the asked share of missing calls."""
    monkeypatch.setattr(simulate, "_BLOCK_CALLS", 7 * n)  # 7 variants per block
    one = simulate_related_cohort(str(tmp_path / "a"), n, 400, missing_rate=0.01, threads=1)
    three = simulate_related_cohort(str(tmp_path / "b"), n, 400, missing_rate=0.01, threads=3)
    raw = (tmp_path / "a.bed").read_bytes()
    assert raw == (tmp_path / "b.bed").read_bytes()
    assert raw[:3] == bytes([0x6C, 0x1B, 0x01]) and len(raw) == 3 + 400 * ((n + 3) // 4)
    bits = np.unpackbits(np.frombuffer(raw[3:], np.uint8), bitorder="little")
    codes = (bits[0::2] + 2 * bits[1::2]).reshape(400, -1)[:, :n]
    decoded = np.select([codes == 0, codes == 1, codes == 2], [0, -9, 1], 2)
    np.testing.assert_array_equal(decoded, one.genotypes)
    np.testing.assert_array_equal(one.genotypes, three.genotypes)
    assert np.mean(one.genotypes == -9) == pytest.approx(0.01, abs=0.003)
    assert set(np.unique(one.genotypes)) == {-9, 0, 1, 2}


# ---- an independent implementation of step 1 ------------------------------------------------


def _ridge_cv(x, y, fold, lambdas):
    """Out-of-fold ridge predictions (n x L) and per-fold coefficients, by direct solves."""
    n, c = x.shape
    pred = np.zeros((n, len(lambdas)))
    coefs = []
    for k in range(fold.max() + 1):
        inside, outside = fold == k, fold != k
        a = x[outside].T @ x[outside]
        b = x[outside].T @ y[outside]
        beta = np.column_stack([np.linalg.solve(a + lam * np.eye(c), b) for lam in lambdas])
        pred[inside] = x[inside] @ beta
        coefs.append(beta)
    return pred, coefs


def oracle_components(genotypes, k=wgr_module.STRUCTURE_COMPONENTS):
    """The leading k eigenvectors of ZZ' (exact, NumPy), Z (samples x variants) the mean-filled
    genotypes of the non-constant variants, each centred and scaled to unit variance: the
    components a --wgr run without --pcs adds to its covariates."""
    g = genotypes.astype(np.float64)
    g[g < 0] = np.nan
    fill = np.nanmean(g, axis=1, keepdims=True).astype(np.float32).astype(np.float64)
    g = np.where(np.isnan(g), fill, g)  # missing calls take the float32 mean, as in the module
    g = g[g.std(axis=1) > 0]
    z = (g - g.mean(axis=1, keepdims=True)) / g.std(axis=1, keepdims=True)
    values, vectors = np.linalg.eigh(z.T @ z)
    return vectors[:, np.argsort(values)[::-1][:k]]


def oracle_covariates(cohort):
    """[intercept | AGE, SEX | components] of a --wgr run without --pcs."""
    n = len(cohort.iids)
    return np.column_stack([np.ones(n), cohort.covariates, oracle_components(cohort.genotypes)])


def oracle_level0(cohort, y, block, folds, seed, m=None):
    """The standardised level-0 predictors (n x columns) of the phenotype `y` (over all samples),
    the chromosome of each column and the folds. `m`: the variant count of the level-0
    shrinkage (default: the cohort's)."""
    n, m = len(y), m or len(cohort.chrom)
    z = oracle_covariates(cohort)
    resid = y - z @ np.linalg.lstsq(z, y, rcond=None)[0]
    y = resid / resid.std()
    g = cohort.genotypes.astype(np.float64)
    g[g < 0] = np.nan
    mean = np.nanmean(g, axis=1, keepdims=True).astype(np.float32).astype(np.float64)
    g = np.where(np.isnan(g), mean, g)
    fold = wgr_module.fold_of(n, folds, seed)
    lam0 = m * (1 - np.array(wgr_module.H2_LEVEL0)) / np.array(wgr_module.H2_LEVEL0)
    chrom = np.array(cohort.chrom)
    columns, col_chrom = [], []
    for name in dict.fromkeys(cohort.chrom):
        rows = np.flatnonzero(chrom == name)
        for lo in range(0, len(rows), block):
            x = g[rows[lo : lo + block]].T
            x = x[:, x.std(axis=0) > 0]
            x = (x - x.mean(axis=0)) / x.std(axis=0)
            pred, _ = _ridge_cv(x, y, fold, lam0)
            columns.append(pred)
            col_chrom += [name] * pred.shape[1]
    w = np.column_stack(columns)
    w = (w - w.mean(axis=0)) / w.std(axis=0)
    return y, w, np.array(col_chrom), fold


def oracle_loco(cohort, block, folds, seed, m=None, whole=False):
    """LOCO predictions (n x chromosomes) of the cohort's QT over all its samples: the shrinkage
    chosen by cross-validation of the ridge regression on every predictor, then for each
    chromosome the out-of-fold predictions of the ridge regression, at that shrinkage, on the
    predictors of the other chromosomes only. `whole`: also the out-of-fold predictions from
    every predictor."""
    y, w, col_chrom, fold = oracle_level0(cohort, cohort.phenotype, block, folds, seed, m)
    h2 = np.array(wgr_module.H2_LEVEL1)
    lambdas = w.shape[1] * (1 - h2) / h2
    pred, _ = _ridge_cv(w, y, fold, lambdas)
    best = np.argmin(((y[:, None] - pred) ** 2).sum(axis=0))
    names = list(dict.fromkeys(cohort.chrom))
    loco = np.column_stack(
        [_ridge_cv(w[:, col_chrom != name], y, fold, lambdas[best : best + 1])[0][:, 0]
         for name in names]
    )  # fmt: skip
    return (names, loco, pred[:, best]) if whole else (names, loco)


def read_loco_file(path):
    with open(path) as f:
        header = f.readline().split()
        rows = [line.split() for line in f]
    skip = 2 if header[0] == "#FID" else 1
    return header, np.array([[float(v) for v in row[skip:]] for row in rows])


@pytest.mark.parametrize("folds,block", [(5, BLOCK), (2, 37), (3, 1000)])
def test_step1_matches_direct_solves(cohort, tmp_path, folds, block):
    res = _run(cohort, str(tmp_path / "r"), wgr_folds=folds, wgr_block=block, seed=7)
    names, expected = oracle_loco(cohort, block, folds, 7)
    header, loco = read_loco_file(str(tmp_path / "r.loco"))
    assert header == ["#FID", "IID"] + names
    # Level-0 predictors are kept as float32: agreement to their precision (a wrong fold,
    # shrinkage or chromosome moves the values by 1e-2 and more).
    np.testing.assert_allclose(loco, expected, rtol=0, atol=1e-6)
    assert res.summary["wgr"]["blocks"] == sum(-(-cohort.chrom.count(c) // block) for c in names)
    assert "whole-genome" in res.summary["options"]["method"]


def test_fold_of_is_balanced_and_seeded():
    a, b = wgr_module.fold_of(103, 5, 1), wgr_module.fold_of(103, 5, 2)
    assert sorted(np.bincount(a).tolist()) == [20, 20, 21, 21, 21]
    assert not np.array_equal(a, b)
    np.testing.assert_array_equal(a, wgr_module.fold_of(103, 5, 1))


def test_step2_is_least_squares_on_the_loco_adjusted_phenotype(cohort, tmp_path):
    res = _run(cohort, str(tmp_path / "r"))
    _, loco = read_loco_file(str(tmp_path / "r.loco"))
    y = cohort.phenotype
    z = oracle_covariates(cohort)
    resid = y - z @ np.linalg.lstsq(z, y, rcond=None)[0]
    sd = resid.std()
    t = res.table
    row_of = {v: i for i, v in enumerate(f"rs{i + 1}" for i in range(M))}
    for r in [0, 250, 500, len(t["ID"]) - 1]:
        site = row_of[t["ID"][r]]
        g = cohort.genotypes[site].astype(np.float64)
        g[g < 0] = np.nan
        g = np.where(np.isnan(g), np.float32(np.nanmean(g)), g)
        chrom = int(cohort.chrom[site]) - 1
        target = resid / sd - loco[:, chrom]
        x = np.column_stack([z, g])
        beta, rss = np.linalg.lstsq(x, target, rcond=None)[:2]
        se = np.sqrt(rss[0] / (N - x.shape[1]) * np.linalg.inv(x.T @ x)[-1, -1])
        # The table counts A1 (the minor allele); the generator counts the .bim's allele 2.
        sign = 1.0 if t["A1"][r] == cohort_allele2(cohort, site) else -1.0
        assert t["BETA"][r] == pytest.approx(sign * beta[-1] * sd, rel=1e-4)
        assert t["SE"][r] == pytest.approx(se * sd, rel=1e-4)


def test_step2_with_a_zero_loco_file_is_the_plain_glm(cohort, tmp_path):
    """A LOCO file of zeros gives the --glm table with the run's components (computed here by
    NumPy) among the covariates."""
    zero = tmp_path / "zero.loco"
    lines = ["#FID\tIID\t1\t2\t3"] + [
        f"{f}\t{i}\t0\t0\t0" for f, i in zip(cohort.fids, cohort.iids)
    ]
    zero.write_text("\n".join(lines) + "\n")
    pcs = oracle_components(cohort.genotypes)
    covar = tmp_path / "with_pcs.covar"
    head = "#FID\tIID\tAGE\tSEX\t" + "\t".join(f"C{j + 1}" for j in range(pcs.shape[1]))
    covar.write_text(
        "\n".join(
            [head]
            + [
                "\t".join([f, i, f"{a:.1f}", str(int(x)), *(repr(v) for v in row)])
                for f, i, (a, x), row in zip(
                    cohort.fids, cohort.iids, cohort.covariates.tolist(), pcs.tolist()
                )
            ]
        )
        + "\n"
    )
    glm = run_gwas(
        bfile=cohort.prefix,
        pheno=cohort.pheno_path,
        pheno_name="QT",
        covar=str(covar),
        model="glm",
        progress=False,
    ).table
    wgr = _run(cohort, str(tmp_path / "w"), loco=str(zero)).table
    for name in ("ID", "A1", "OBS_CT"):
        assert list(wgr[name]) == list(glm[name])
    # Both scans project the 13 covariates out of float32 genotypes, in their own order:
    # agreement to single precision, 1e-9 in BETA (a missing or different component moves
    # BETA by 1e-3 and more).
    np.testing.assert_allclose(wgr["BETA"], glm["BETA"], rtol=1e-7, atol=1e-8)
    for name in ("SE", "P"):
        np.testing.assert_allclose(wgr[name], glm[name], rtol=1e-7)


def cohort_allele2(cohort, site):
    with open(cohort.prefix + ".bim") as f:
        for i, line in enumerate(f):
            if i == site:
                return line.split()[5]


def test_a_chromosome_without_usable_variants_gets_the_whole_prediction(tmp_path):
    n = 120
    c = simulate_related_cohort(str(tmp_path / "c"), n, 300, n_chrom=2, n_causal=10, seed=5)
    with open(c.prefix + ".bed", "ab") as f:  # chromosome 3: five variants, all homozygous
        f.write(bytes((n + 3) // 4 * 5))
    with open(c.prefix + ".bim", "a") as f:
        f.writelines(f"3\tk{i}\t0\t{1000 + i}\tA\tC\n" for i in range(5))
    res = _run(c, str(tmp_path / "r"), wgr_block=50)
    header, loco = read_loco_file(str(tmp_path / "r.loco"))
    assert header[2:] == ["1", "2", "3"]
    # Chromosome 3 contributes nothing: leaving it out leaves the prediction from every
    # predictor; the other chromosomes' columns are as without it.
    _, expected, whole = oracle_loco(c, 50, 5, 0, m=305, whole=True)
    np.testing.assert_allclose(loco[:, :2], expected, rtol=0, atol=1e-6)
    np.testing.assert_allclose(loco[:, 2], whole, rtol=0, atol=1e-6)
    assert np.isnan(res.table["P"][-5:]).all() and not np.isnan(res.table["P"][:-5]).all()


@pytest.mark.parametrize("n_chrom", [3, 5])
def test_population_structure_is_absorbed_without_principal_components(tmp_path, n_chrom):
    """Two populations whose trait means differ by one standard deviation, no --pcs: the
    genomic inflation and the mean chi-square of the null variants, and the mean chi-square of
    the causal ones, match least squares with the (true) population as a covariate, computed
    here. (With the LOCO predictions alone, the structure left in the tested variants made the
    null statistics 4% to 5% too small.)"""
    from scipy.stats import chi2

    n, m = 2000, 3000
    c = simulate_related_cohort(
        str(tmp_path / "c"), n, m, n_chrom=n_chrom, n_causal=30, related=0.0,
        population_shift=1.0, seed=2,
    )  # fmt: skip
    res = _run(c, str(tmp_path / "r"), wgr_block=250)
    g = c.genotypes.astype(np.float64)
    g[g < 0] = np.nan
    g = np.where(np.isnan(g), np.nanmean(g, axis=1, keepdims=True), g)
    q, _ = np.linalg.qr(np.column_stack([np.ones(n), c.covariates, c.population]))
    y = c.phenotype - q @ (q.T @ c.phenotype)
    g -= (g @ q) @ q.T
    gg = np.einsum("ij,ij->i", g, g)
    beta = g @ y / gg
    expected = beta**2 * gg / ((y @ y - beta * (g @ y)) / (n - q.shape[1] - 1))
    got = chi2.isf(np.asarray(res.table["P"]), 1)
    null = np.ones(m, dtype=bool)
    null[c.causal] = False
    median = chi2.ppf(0.5, 1)
    lam, lam_expected = np.median(got[null]) / median, np.median(expected[null]) / median
    assert abs(lam - lam_expected) < 0.08, (lam, lam_expected)
    assert abs(got[null].mean() / expected[null].mean() - 1.0) < 0.02
    assert got[~null].mean() > 0.9 * expected[~null].mean()


# ---- identical results however the run is carried out ---------------------------------------


def _files(prefix):
    with open(prefix + ".gwas.tsv", "rb") as f:
        table = f.read()
    with open(prefix + ".loco", "rb") as f:
        loco = f.read()
    return table, loco


def test_same_bytes_for_any_thread_count_a_vcf_and_a_reused_loco_file(cohort, tmp_path):
    _run(cohort, str(tmp_path / "t1"), threads=1)
    _run(cohort, str(tmp_path / "t2"), threads=2)
    assert _files(str(tmp_path / "t1")) == _files(str(tmp_path / "t2"))
    # The same genotypes as a VCF stream give the same predictions.
    _run(
        cohort,
        str(tmp_path / "v"),
        bfile=None,
        vcf=os.path.join(os.path.dirname(cohort.prefix), "c.vcf"),
    )
    np.testing.assert_allclose(
        read_loco_file(str(tmp_path / "v.loco"))[1],
        read_loco_file(str(tmp_path / "t1.loco"))[1],
        rtol=1e-10,
        atol=1e-12,
    )
    # A later run that reuses the predictions writes the same table.
    res = _run(cohort, str(tmp_path / "re"), loco=str(tmp_path / "t1.loco"))
    with open(str(tmp_path / "re.gwas.tsv"), "rb") as f:
        assert f.read() == _files(str(tmp_path / "t1"))[0]
    assert res.summary["wgr"]["loco_input"] == str(tmp_path / "t1.loco")
    assert not os.path.exists(str(tmp_path / "re.loco"))


def test_a_bgen_of_the_same_calls_gives_the_same_predictions(cohort, tmp_path):
    from dosage_files import bgen_file, bgen_variant, write_sample_file

    probabilities = {0: (255, 0), 1: (0, 255), 2: (0, 0), -9: (0, 0)}  # P(AA), P(AB) of 255
    blocks = [
        bgen_variant(
            [probabilities[v] for v in cohort.genotypes[i].tolist()],
            [2] * N,
            (cohort.genotypes[i] < 0).tolist(),
            chrom=cohort.chrom[i],
            pos=10 * (i + 1),
            rsid=f"rs{i + 1}",
            varid=f"rs{i + 1}",
        )
        for i in range(M)
    ]
    (tmp_path / "c.bgen").write_bytes(bgen_file(blocks, N))
    write_sample_file(str(tmp_path / "c.sample"), cohort.iids, cohort.fids)
    _run(cohort, str(tmp_path / "p"))
    _run(cohort, str(tmp_path / "b"), bfile=None, bgen=str(tmp_path / "c.bgen"),
         sample=str(tmp_path / "c.sample"))  # fmt: skip
    # Dosages are filled and summed in 64 bits: agreement to the float32 predictors' precision.
    np.testing.assert_allclose(
        read_loco_file(str(tmp_path / "b.loco"))[1],
        read_loco_file(str(tmp_path / "p.loco"))[1],
        rtol=0,
        atol=1e-6,
    )


def test_dask_gives_the_local_bytes(cohort, tmp_path):
    pytest.importorskip("dask.distributed")
    _run(cohort, str(tmp_path / "local"), threads=1)
    _run(cohort, str(tmp_path / "dask"), workers=2)
    assert _files(str(tmp_path / "local")) == _files(str(tmp_path / "dask"))


class _Stop(Exception):
    pass


@pytest.mark.parametrize("where", ["level0", "step2"])
def test_interrupted_run_resumes_to_the_same_bytes(cohort, tmp_path, monkeypatch, where):
    prefix = str(tmp_path / "r")
    real_block, real_save = wgr_module.level0_block, wgr_module._save_part
    calls = {"n": 0}
    stop_at = int(np.random.default_rng().integers(2, 10))  # after 1 to 8 finished blocks

    def failing_block(*args):
        calls["n"] += 1
        if calls["n"] == stop_at:
            raise _Stop
        return real_block(*args)

    def failing_save(work, index, part):
        real_save(work, index, part)
        raise _Stop

    monkeypatch.setattr(wgr_module, "PIECE_ROWS", 200)
    if where == "level0":
        monkeypatch.setattr(wgr_module, "level0_block", failing_block)
    else:
        monkeypatch.setattr(wgr_module, "_save_part", failing_save)
    with pytest.raises(_Stop):
        _run(cohort, prefix, threads=1, chunk_size=100)
    assert not os.path.exists(prefix + ".gwas.tsv")
    work = [e for e in os.listdir(tmp_path) if e.startswith(".korvex-wgr-")]
    assert len(work) == 1
    saved = os.listdir(tmp_path / work[0])
    # A run with other arguments does not take up those results.
    monkeypatch.setattr(wgr_module, "level0_block", real_block)
    monkeypatch.setattr(wgr_module, "_save_part", real_save)
    _run(cohort, str(tmp_path / "other"), threads=1, chunk_size=100, seed=3)
    assert sorted(os.listdir(tmp_path / work[0])) == sorted(saved)

    calls["n"] = 0
    counted = {"blocks": 0}

    def counting_block(*args):
        counted["blocks"] += 1
        return real_block(*args)

    monkeypatch.setattr(wgr_module, "level0_block", counting_block)
    _run(cohort, prefix, threads=2, chunk_size=100)
    if where == "level0":
        # The finished blocks are not redone (3 chromosomes of 300 variants: 9 blocks).
        assert counted["blocks"] == 9 - (stop_at - 1), f"interrupted at block {stop_at}"
    else:
        assert counted["blocks"] == 0
    assert not [e for e in os.listdir(tmp_path) if e.startswith(".korvex-wgr-")]
    _run(cohort, str(tmp_path / "fresh"), threads=1, chunk_size=100)
    assert _files(prefix) == _files(str(tmp_path / "fresh"))


# ---- errors ----------------------------------------------------------------------------------


def test_bad_loco_inputs(cohort, tmp_path):
    with pytest.raises(GwasError, match="--loco goes with --wgr"):
        run_gwas(bfile=cohort.prefix, pheno=cohort.pheno_path, loco="x.loco")
    short = tmp_path / "short.loco"
    short.write_text("#FID\tIID\t1\t2\t3\nFAM0\tS0\t0.1\t0.2\t0.3\n")
    with pytest.raises(GwasError, match="no LOCO prediction for 239 analysed sample"):
        _run(cohort, str(tmp_path / "a"), loco=str(short))
    lines = ["#IID\t1\t2"] + [f"{iid}\t0\t0" for iid in cohort.iids]
    two = tmp_path / "two.loco"
    two.write_text("\n".join(lines) + "\n")
    with pytest.raises(GwasError, match="chromosome 3 of the tested variants has no LOCO"):
        _run(cohort, str(tmp_path / "b"), loco=str(two))
    nan = tmp_path / "nan.loco"
    nan.write_text("\n".join(lines[:1] + [lines[1].replace("\t0\t0", "\tnan\t0")]) + "\n")
    with pytest.raises(GwasError, match="line 2: a value is not finite"):
        _run(cohort, str(tmp_path / "c"), loco=str(nan))
    # Neither outputs nor a work folder without results are left behind.
    assert not [p for p in os.listdir(tmp_path) if p.startswith(("a.", "b.", "c.", ".korvex"))]


@pytest.mark.parametrize(
    "flags,message",
    [
        (["--wgr-folds", "1"], "--wgr-folds must be a whole number >= 2"),
        (["--wgr-block", "0"], "--wgr-block must be a whole number >= 1"),
        (["--memory", "0"], "--memory must be a whole number >= 1"),
    ],
)
def test_cli_checks(cohort, tmp_path, capsys, flags, message):
    argv = ["--bfile", cohort.prefix, "--pheno", cohort.pheno_path, "--wgr", "--quiet"]
    assert main(argv + flags + ["--out", str(tmp_path / "x")]) == 1
    assert message in capsys.readouterr().err


def test_cli_run_writes_the_loco_file(cohort, tmp_path, capsys):
    out = str(tmp_path / "cli")
    argv = ["--bfile", cohort.prefix, "--pheno", cohort.pheno_path, "--pheno-name", "QT"]
    argv += ["--wgr", "--wgr-block", "300", "--no-plots", "--no-report", "--out", out]
    assert main(argv) == 0
    printed = capsys.readouterr().out
    assert "loco: " + out + ".loco" in printed
    assert "whole-genome regression: 900 variants in 3 blocks, 5 folds; level 1 at h2" in printed
    header, loco = read_loco_file(out + ".loco")
    assert header[2:] == ["1", "2", "3"] and loco.shape == (N, 3)


# ---- case/control phenotypes -----------------------------------------------------------------

NC, MC = 300, 600


@pytest.fixture(scope="module")
def cc_cohort(tmp_path_factory):
    return simulate_related_cohort(
        str(tmp_path_factory.mktemp("wgrcc") / "c"), NC, MC, n_chrom=3, n_causal=20,
        related=0.5, heritability=0.8, prevalence=0.4, seed=3,
    )  # fmt: skip


def _expit(eta):
    return 1.0 / (1.0 + np.exp(-eta))


def _logistic_ridge(w, y, offset, lam):
    """The penalised maximum-likelihood fit by SciPy's exact trust-region method."""
    from scipy.optimize import minimize

    def f(b):
        eta = offset + w @ b
        return -(y @ eta - np.logaddexp(0, eta).sum()) + 0.5 * lam * b @ b

    def jac(b):
        return -w.T @ (y - _expit(offset + w @ b)) + lam * b

    def hess(b):
        mu = _expit(offset + w @ b)
        return (w * (mu * (1 - mu))[:, None]).T @ w + lam * np.eye(len(b))

    res = minimize(f, np.zeros(w.shape[1]), jac=jac, hess=hess, method="trust-exact",
                   options={"gtol": 1e-11})  # fmt: skip
    return res.x


def oracle_cc_loco(cohort, block, folds, seed):
    """LOCO predictions of the CC trait: level 0 as for a quantitative trait on the 0/1 values,
    level 1 a logistic ridge regression with the covariates' logistic fit (statsmodels) as
    offset, chosen by out-of-fold deviance, then refitted at it per chromosome."""
    import statsmodels.api as sm

    status = (cohort.status == 2).astype(np.float64)
    _, w, col_chrom, fold = oracle_level0(cohort, status, block, folds, seed)
    x = oracle_covariates(cohort)
    offset = x @ sm.Logit(status, x).fit(disp=0, tol=1e-12).params
    h2 = np.array(wgr_module.H2_LEVEL1)
    lambdas = w.shape[1] * (1 - h2) / h2 / (np.pi**2 / 3)
    deviance = np.zeros(len(h2))
    coefs = []
    for k in range(folds):
        out, inside = fold != k, fold == k
        beta = np.column_stack([_logistic_ridge(w[out], status[out], offset[out], lam)
                                for lam in lambdas])  # fmt: skip
        eta = offset[inside, None] + w[inside] @ beta
        deviance -= 2 * (status[inside] @ eta - np.logaddexp(0, eta).sum(axis=0))
        coefs.append(beta)
    best = int(np.argmin(deviance))
    # Each chromosome's LOCO prediction: the same fit at that shrinkage on the other
    # chromosomes' predictors.
    names = list(dict.fromkeys(cohort.chrom))
    loco = np.zeros((len(status), len(names)))
    for j, name in enumerate(names):
        keep = col_chrom != name
        for k in range(folds):
            out, inside = fold != k, fold == k
            beta = _logistic_ridge(w[out][:, keep], status[out], offset[out], lambdas[best])
            loco[inside, j] = w[inside][:, keep] @ beta
    return names, loco, h2[best]


def _run_cc(cohort, out, **kw):
    return _run(cohort, out, pheno_name="CC", **kw)


def test_case_control_step1_matches_a_scipy_logistic_ridge(cc_cohort, tmp_path):
    res = _run_cc(cc_cohort, str(tmp_path / "r"), wgr_folds=3, seed=2)
    names, expected, h2 = oracle_cc_loco(cc_cohort, BLOCK, 3, 2)
    header, loco = read_loco_file(str(tmp_path / "r.loco"))
    assert header[2:] == names
    facts = res.summary["wgr"]
    assert facts["h2_level1"] == h2 and 0.01 < h2 < 0.99  # a shrinkage inside the grid
    assert facts["scale"] == "linear predictor" and res.summary["kind"] == "case/control"
    np.testing.assert_allclose(loco, expected, rtol=0, atol=2e-6 * np.abs(expected).max())


def _firth_offset(x, y, offset):
    """Firth's penalised fit with an offset, maximised by SciPy (BFGS on the penalised
    log-likelihood, no score formula): (beta, SE of the last coefficient)."""
    from scipy.optimize import minimize

    def penalised(b):
        eta = offset + x @ b
        mu = _expit(eta)
        info = (x * (mu * (1 - mu))[:, None]).T @ x
        return -(y @ eta - np.logaddexp(0, eta).sum() + 0.5 * np.linalg.slogdet(info)[1])

    b = minimize(penalised, np.zeros(x.shape[1]), method="BFGS", options={"gtol": 1e-9}).x
    mu = _expit(offset + x @ b)
    info = (x * (mu * (1 - mu))[:, None]).T @ x
    return b[-1], np.sqrt(np.linalg.inv(info)[-1, -1])


@pytest.mark.parametrize("firth", ["fallback", "always"])
def test_case_control_step2_is_logistic_with_the_loco_offset(cc_cohort, tmp_path, firth):
    """Each variant against statsmodels' logistic regression (or, with Firth's regression on
    every variant, a SciPy maximisation of Firth's penalised likelihood) of the 0/1 trait on
    the covariates and the variant, with the chromosome's LOCO prediction as offset."""
    import statsmodels.api as sm
    from scipy.stats import norm

    res = _run_cc(cc_cohort, str(tmp_path / "r"), firth=firth)
    _, loco = read_loco_file(str(tmp_path / "r.loco"))
    status = (cc_cohort.status == 2).astype(np.float64)
    z = oracle_covariates(cc_cohort)
    t = res.table
    assert set(t["FIRTH?"]) == ({"Y"} if firth == "always" else {"N"})
    row_of = {f"rs{i + 1}": i for i in range(MC)}
    for r in [0, 199, 350, len(t["ID"]) - 1]:
        site = row_of[t["ID"][r]]
        g = cc_cohort.genotypes[site].astype(np.float64)
        g[g < 0] = np.nan
        g = np.where(np.isnan(g), np.float32(np.nanmean(g)), g)
        if t["A1"][r] != cohort_allele2(cc_cohort, site):
            g = 2.0 - g
        x = np.column_stack([z, g])
        offset = loco[:, int(cc_cohort.chrom[site]) - 1]
        if firth == "always":
            beta, se = _firth_offset(x, status, offset)
            rel = 1e-4
        else:
            fit = sm.GLM(status, x, family=sm.families.Binomial(), offset=offset).fit(tol=1e-12)
            beta, se = fit.params[-1], fit.bse[-1]
            rel = 1e-5
        assert t["BETA"][r] == pytest.approx(beta, rel=rel, abs=1e-8)
        assert t["SE"][r] == pytest.approx(se, rel=rel)
        assert t["P"][r] == pytest.approx(2 * norm.sf(abs(beta / se)), rel=10 * rel)
        present = cc_cohort.genotypes[site] >= 0
        assert t["CASE_CT"][r] == np.count_nonzero(present & (status == 1))
        assert t["CTRL_CT"][r] == np.count_nonzero(present & (status == 0))


# ---- several phenotypes in one run -----------------------------------------------------------


def test_several_phenotypes_give_the_bytes_of_single_runs(cohort, tmp_path):
    """QT and CC share their samples (one level-0 pass for both); Q2 misses some samples, so it
    has level 0 of its own; step 2 is one scan for the three. Each phenotype's table and LOCO
    file are those of a run of that phenotype alone, whatever the threads."""
    pheno = tmp_path / "three.pheno"
    rows = ["#FID\tIID\tQT\tCC\tQ2"]
    for i, (f, iid) in enumerate(zip(cohort.fids, cohort.iids)):
        q2 = "NA" if i % 7 == 3 else f"{cohort.phenotype[i] * 0.5 + (i % 5):.6f}"
        rows.append(f"{f}\t{iid}\t{cohort.phenotype[i]:.6f}\t{cohort.status[i]}\t{q2}")
    pheno.write_text("\n".join(rows) + "\n")
    names = ["QT", "CC", "Q2"]
    run = run_gwas(
        bfile=cohort.prefix, pheno=str(pheno), covar=cohort.covar_path, model="wgr",
        wgr_block=BLOCK, out=str(tmp_path / "all"), plots=False, report=False, progress=False,
        threads=2,
    )  # fmt: skip
    assert [r.summary["kind"] for r in run] == ["quantitative", "case/control", "quantitative"]
    for name in names:
        run_gwas(
            bfile=cohort.prefix, pheno=str(pheno), pheno_name=name, covar=cohort.covar_path,
            model="wgr", wgr_block=BLOCK, out=str(tmp_path / name), plots=False, report=False,
            progress=False, threads=1,
        )  # fmt: skip
        for suffix in (".gwas.tsv", ".loco"):
            with (
                open(tmp_path / f"all.{name}{suffix}", "rb") as f,
                open(tmp_path / f"{name}{suffix}", "rb") as g,
            ):
                assert f.read() == g.read(), name + suffix
    assert not os.path.exists(tmp_path / "all.loco")
    assert not [e for e in os.listdir(tmp_path) if e.startswith(".korvex-wgr-")]


@pytest.mark.parametrize("model", ["glm", "wgr"])
def test_case_control_table_keeps_its_counts_when_the_last_block_has_no_test(tmp_path, model):
    """A block whose variants all fail QC names the model's columns too (it used to drop
    CASE_CT and CTRL_CT from the table when it came last)."""
    n = 120
    c = simulate_related_cohort(str(tmp_path / "c"), n, 300, n_chrom=2, n_causal=10, seed=5)
    with open(c.prefix + ".bed", "ab") as f:  # chromosome 3: five monomorphic variants
        f.write(bytes((n + 3) // 4 * 5))
    with open(c.prefix + ".bim", "a") as f:
        f.writelines(f"3\tk{i}\t0\t{1000 + i}\tA\tC\n" for i in range(5))
    res = _run(c, str(tmp_path / "r"), model=model, pheno_name="CC", maf=0.01, chunk_size=5,
               wgr_block=50)  # fmt: skip
    with open(str(tmp_path / "r.gwas.tsv")) as f:
        head = f.readline().split()
    assert head[head.index("OBS_CT") :] == [
        "OBS_CT", "CASE_CT", "CTRL_CT", "FIRTH?", "BETA", "SE", "P", "ERRCODE"
    ]  # fmt: skip
    assert len(res.table["CASE_CT"]) == len(res.table["ID"]) > 290


@pytest.mark.parametrize("source", ["bfile", "vcf"])
def test_step2_reading_ahead_gives_the_bytes_of_a_sequential_read(
    cohort, tmp_path, monkeypatch, source
):
    """Step 2 reads the next block (of its piece or the next piece) while it tests the current one;
    the tables are those of reading each block when it is needed."""
    _run(cohort, str(tmp_path / "s1"), threads=1)
    loco = str(tmp_path / "s1.loco")
    genotypes = {}
    if source == "vcf":
        genotypes = dict(bfile=None, vcf=os.path.join(os.path.dirname(cohort.prefix), "c.vcf"))
    monkeypatch.setattr(wgr_module, "PIECE_ROWS", 200)  # pieces of two blocks of 100
    ahead = []
    real = wgr_module.prefetched
    monkeypatch.setattr(wgr_module, "prefetched", lambda b, depth=1: ahead.append(1) or real(b))
    _run(cohort, str(tmp_path / "ahead"), loco=loco, chunk_size=100, **genotypes)
    assert ahead
    monkeypatch.setattr(wgr_module, "prefetched", lambda b, depth=1: b)
    _run(cohort, str(tmp_path / "plain"), loco=loco, chunk_size=100, **genotypes)
    ahead_table = (tmp_path / "ahead.gwas.tsv").read_bytes()
    assert ahead_table == (tmp_path / "plain.gwas.tsv").read_bytes()
    assert ahead_table.count(b"\n") > M // 2
