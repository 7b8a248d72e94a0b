"""The GWAS pipeline (korvex_gwas) end to end on generated cohorts: least squares against
statsmodels and plink2, the mixed models against a NumPy implementation written here, Dask
against the local run, subsets, the files written, and the demo."""

import gzip
import json
import math
import os
import shutil
import socket
import struct
import subprocess
import time

import numpy as np
import pytest
from scipy import stats

from korvex_gwas import GwasError, run_gwas
from korvex_gwas.simulate import simulate_cohort

N_SAMPLES, N_VARIANTS = 300, 600


@pytest.fixture(scope="module")
def cohort(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cohort")
    return simulate_cohort(
        str(folder / "c"),
        N_SAMPLES,
        N_VARIANTS,
        n_chrom=2,
        n_causal=3,
        variance_each=0.15,
        missing_rate=0.002,
        seed=3,
        vcf=str(folder / "c.vcf.gz"),
    )


def a1_dosages(cohort, table, samples=None):
    """The cohort's genotypes of the tested variants as copies of the table's A1, over `samples`,
    with missing calls as NaN: an independent decoding (the generator's own matrix)."""
    row_of = {v: i for i, v in enumerate(cohort.ids)}
    rows = [row_of[v] for v in table["ID"]]
    g = cohort.genotypes[rows].astype(np.float64)
    if samples is not None:
        g = g[:, samples]
    g[g < 0] = np.nan
    counts_a2 = np.array([a == cohort.allele2[r] for a, r in zip(table["A1"], rows)])
    return np.where(counts_a2[:, None], g, 2.0 - g)


def mean_filled(g):
    """Missing calls replaced by the mean of the site's other calls, held as float32 as the
    genotypes handed to the scans are."""
    mean = np.nanmean(g, axis=1, keepdims=True).astype(np.float32).astype(np.float64)
    return np.where(np.isnan(g), mean, g)


def read_tsv(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        header = f.readline().rstrip("\n").split("\t")
        rows = [line.rstrip("\n").split("\t") for line in f]
    return {name: [r[i] for r in rows] for i, name in enumerate(header)}


def read_eigenvec(path):
    with open(path) as f:
        f.readline()
        return np.array([[float(v) for v in line.split()[2:]] for line in f])


# ---- least squares --------------------------------------------------------------------------------


@pytest.mark.parametrize("pcs", [0, 3])
def test_glm_matches_statsmodels_ols(cohort, tmp_path, pcs):
    sm = pytest.importorskip("statsmodels.api")
    out = str(tmp_path / "r")
    result = run_gwas(
        bfile=cohort.prefix,
        pheno=cohort.pheno_path,
        covar=cohort.covar_path,
        pcs=pcs,
        out=out,
        plots=False,
    )
    t = result.table
    assert len(t["P"]) == N_VARIANTS
    g = a1_dosages(cohort, t)
    # Counts and frequencies are those of the non-missing calls.
    np.testing.assert_array_equal(t["OBS_CT"], np.sum(~np.isnan(g), axis=1))
    np.testing.assert_allclose(t["A1_FREQ"], np.nanmean(g, axis=1) / 2, rtol=1e-12)
    covariates = [np.ones(N_SAMPLES), cohort.covariates]
    if pcs:
        covariates.append(read_eigenvec(out + ".eigenvec"))
    x = np.column_stack(covariates)
    filled = mean_filled(g)
    for i in range(0, len(filled), 3):
        fit = sm.OLS(cohort.phenotype, np.column_stack([x, filled[i]])).fit()
        assert t["BETA"][i] == pytest.approx(fit.params[-1], rel=1e-6, abs=1e-6 * fit.bse[-1])
        assert t["SE"][i] == pytest.approx(fit.bse[-1], rel=1e-6)
        assert t["P"][i] == pytest.approx(fit.pvalues[-1], rel=1e-6)
    # The planted variants are the strongest associations.
    top = {row["ID"] for row in result.top(len(cohort.causal))}
    assert top == {cohort.ids[i] for i in cohort.causal}


def test_table_file_agrees_with_result(cohort, tmp_path):
    out = str(tmp_path / "r")
    result = run_gwas(
        bfile=cohort.prefix, pheno=cohort.pheno_path, out=out, compress=True, plots=False
    )
    assert sorted(os.listdir(tmp_path)) == ["r.gwas.tsv.gz", "r.report.html", "r.summary.json"]
    f = read_tsv(out + ".gwas.tsv.gz")
    assert list(f) == [
        "CHROM",
        "POS",
        "ID",
        "REF",
        "ALT",
        "A1",
        "A1_FREQ",
        "OBS_CT",
        "BETA",
        "SE",
        "P",
    ]
    t = result.table
    assert f["ID"] == t["ID"] and f["A1"] == t["A1"] and f["CHROM"] == t["CHROM"]
    # REF and ALT are the .bim's columns 6 and 5, as plink2 names them.
    assert f["REF"] == cohort.allele2 and f["ALT"] == cohort.allele1
    np.testing.assert_array_equal(np.array(f["POS"], dtype=np.int64), cohort.pos)
    for name in ("BETA", "SE", "P"):
        np.testing.assert_allclose(np.array(f[name], dtype=float), t[name], rtol=1e-7)
    with open(out + ".summary.json") as f:
        summary = json.load(f)
    assert summary["variants"]["tested"] == N_VARIANTS
    assert summary["samples"]["analysed"] == N_SAMPLES
    assert "mean dosage" in summary["missing_calls"]
    assert {"inputs", "scan", "write", "total"} <= set(summary["seconds"])
    assert summary["top_hits"][0]["ID"] in {cohort.ids[i] for i in cohort.causal}
    chi2 = stats.chi2.isf(t["P"], 1)
    assert summary["lambda_gc"] == pytest.approx(np.median(chi2) / stats.chi2.ppf(0.5, 1), rel=1e-9)


def test_vcf_input_gives_the_plink_results(cohort):
    plink = run_gwas(bfile=cohort.prefix, pheno=cohort.pheno_path, covar=cohort.covar_path)
    vcf = run_gwas(vcf=cohort.vcf_path, pheno=cohort.pheno_path, covar=cohort.covar_path)
    a, b = plink.table, vcf.table
    for name in ("CHROM", "ID", "REF", "ALT"):
        assert a[name] == b[name]
    np.testing.assert_array_equal(a["POS"], b["POS"])
    np.testing.assert_array_equal(a["OBS_CT"], b["OBS_CT"])
    # Both readers count the minor allele, except at a frequency of exactly one half.
    same = np.array(a["A1"]) == np.array(b["A1"])
    assert same.mean() > 0.95
    sign = np.where(same, 1.0, -1.0)
    np.testing.assert_allclose(b["BETA"], sign * a["BETA"], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(b["P"], a["P"], rtol=1e-9)


def test_glm_matches_plink2(cohort, tmp_path):
    plink2 = shutil.which("plink2")
    if plink2 is None:
        pytest.skip("plink2 is not installed")
    out = str(tmp_path / "p2")
    subprocess.run(
        [
            plink2,
            "--bfile",
            cohort.prefix,
            "--pheno",
            cohort.pheno_path,
            "--covar",
            cohort.covar_path,
            "--glm",
            "hide-covar",
            "--threads",
            "1",
            "--out",
            out,
        ],
        check=True,
        capture_output=True,
    )
    with open(out + ".PHENO.glm.linear") as f:
        header = f.readline().lstrip("#").split()
        rows = {r[header.index("ID")]: r for r in (line.split() for line in f)}
    col = {name: i for i, name in enumerate(header)}
    t = run_gwas(bfile=cohort.prefix, pheno=cohort.pheno_path, covar=cohort.covar_path).table
    compared = 0
    for i, vid in enumerate(t["ID"]):
        if t["OBS_CT"][i] != N_SAMPLES:  # plink2 drops missing calls instead of filling them
            continue
        r = rows[vid]
        assert int(r[col["OBS_CT"]]) == N_SAMPLES
        sign = 1.0 if r[col["A1"]] == t["A1"][i] else -1.0
        # plink2 prints six significant digits.
        assert sign * t["BETA"][i] == pytest.approx(float(r[col["BETA"]]), rel=6e-6, abs=1e-12)
        assert t["SE"][i] == pytest.approx(float(r[col["SE"]]), rel=6e-6)
        assert t["P"][i] == pytest.approx(float(r[col["P"]]), rel=6e-6)
        compared += 1
    assert compared > 100


# ---- mixed models ---------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def small_cohort(tmp_path_factory):
    folder = tmp_path_factory.mktemp("small")
    return simulate_cohort(
        str(folder / "s"),
        120,
        200,
        n_chrom=2,
        n_causal=2,
        variance_each=0.15,
        fst=0.1,
        missing_rate=0.02,
        seed=5,
    )


def reference_kinship(g):
    """VanRaden's GRM from mean-filled dosages (variants x samples)."""
    z = g - g.mean(axis=1, keepdims=True)
    p = g.mean(axis=1) / 2
    return z.T @ z / np.sum(2 * p * (1 - p))


def reml_loglik(k, x, y, lam):
    """Restricted log-likelihood of y ~ N(Xb, s2 (K + lam I)) with s2 profiled out, up to a
    constant, computed in the original (unrotated) coordinates."""
    n, q = x.shape
    v = k + lam * np.eye(n)
    vi = np.linalg.inv(v)
    xvx = x.T @ vi @ x
    r = y - x @ np.linalg.solve(xvx, x.T @ vi @ y)
    return -0.5 * (
        np.linalg.slogdet(v)[1] + np.linalg.slogdet(xvx)[1] + (n - q) * np.log(r @ vi @ r)
    )


def gls(k, x, y, lam, markers):
    """Generalised least squares of y on [X | marker] with covariance K + lam I, per marker:
    beta, se, p of the marker (Wald, normal)."""
    vi = np.linalg.inv(k + lam * np.eye(len(y)))
    rows = []
    for marker in markers:
        xa = np.column_stack([x, marker])
        a = xa.T @ vi @ xa
        b = np.linalg.solve(a, xa.T @ vi @ y)
        r = y - xa @ b
        s2 = r @ vi @ r / (len(y) - xa.shape[1])
        se = math.sqrt(s2 * np.linalg.inv(a)[-1, -1])
        rows.append((b[-1], se, 2 * stats.norm.sf(abs(b[-1] / se))))
    return rows


def assert_maximum(loglik, log10_lam, grid, step, slack):
    """log10_lam maximises loglik(10^x): no better on a grid or one step to either side."""
    best = loglik(10.0**log10_lam)
    assert best >= max(loglik(10.0**v) for v in grid) - slack
    assert best >= max(loglik(10.0 ** (log10_lam + d)) for d in (-step, step)) - slack


@pytest.mark.parametrize("model", ["lmm-fixed", "lmm"])
def test_lmm_matches_numpy_model(small_cohort, model):
    c = small_cohort
    result = run_gwas(bfile=c.prefix, pheno=c.pheno_path, covar=c.covar_path, model=model)
    t = result.table
    g = mean_filled(a1_dosages(c, t))
    k = reference_kinship(g)
    x = np.column_stack([np.ones(len(c.phenotype)), c.covariates])
    y = c.phenotype
    checked = [i for i in range(0, len(g), 8) if np.ptp(g[i]) > 0]
    if model == "lmm-fixed":
        log10_lam = result.summary["null_model"]["log10_lambda"]
        assert_maximum(
            lambda lam: reml_loglik(k, x, y, lam), log10_lam, np.linspace(-5, 5, 41), 1e-3, 1e-9
        )
        want = gls(k, x, y, 10**log10_lam, g[checked])
    else:
        want = [gls(k, x, y, t["LAMBDA"][i], g[i : i + 1])[0] for i in checked]
        for i in checked[::4]:
            # Each marker's ratio maximises that marker's restricted likelihood (to the search's
            # tolerance).
            xa = np.column_stack([x, g[i]])
            assert_maximum(
                lambda lam: reml_loglik(k, xa, y, lam),
                math.log10(t["LAMBDA"][i]),
                np.linspace(-5, 5, 21),
                0.05,
                5e-3,
            )
    for i, (beta, se, p) in zip(checked, want):
        assert t["BETA"][i] == pytest.approx(beta, rel=2e-4, abs=1e-4 * se), t["ID"][i]
        assert t["SE"][i] == pytest.approx(se, rel=2e-4), t["ID"][i]
        assert t["P"][i] == pytest.approx(p, rel=2e-3, abs=1e-6), t["ID"][i]
    constant = [i for i in range(len(g)) if np.ptp(g[i]) == 0]
    assert all(math.isnan(t["BETA"][i]) for i in constant)
    assert result.top(1)[0]["ID"] in {c.ids[i] for i in c.causal}


# ---- Dask -----------------------------------------------------------------------------------------


@pytest.fixture
def dashboard_port_taken():
    """Port 8787 (Dask's dashboard) held by another program, as on a shared machine: a run must
    neither need it nor warn about it (warnings are errors in this suite)."""
    holder = socket.socket()
    try:
        holder.bind(("", 8787))
        holder.listen()
    except OSError:
        pass  # already held by someone else: the same situation
    try:
        yield
    finally:
        holder.close()


def test_dask_local_cluster_gives_the_local_table(cohort, tmp_path, dashboard_port_taken):
    pytest.importorskip("dask.distributed")
    local, spread = str(tmp_path / "local"), str(tmp_path / "dask")
    common = dict(
        bfile=cohort.prefix,
        pheno=cohort.pheno_path,
        covar=cohort.covar_path,
        chrom="2",
        plots=False,
        chunk_size=32,
    )  # several pieces per worker
    run_gwas(out=local, **common)
    result = run_gwas(out=spread, workers=2, **common)
    with open(local + ".gwas.tsv", "rb") as a, open(spread + ".gwas.tsv", "rb") as b:
        assert a.read() == b.read()
    assert result.summary["options"]["workers"] == 2


# ---- subsets and QC -------------------------------------------------------------------------------


def write_lines(path, lines):
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return str(path)


def test_region_keep_and_qc(cohort, tmp_path):
    keep = write_lines(tmp_path / "keep", [f"F{j} S{j}" for j in range(0, N_SAMPLES, 2)])
    chosen = np.flatnonzero(
        (np.array(cohort.chrom) == "1")
        & (cohort.pos >= cohort.pos[50])
        & (cohort.pos <= cohort.pos[250])
    )
    result = run_gwas(
        bfile=cohort.prefix,
        pheno=cohort.pheno_path,
        keep=keep,
        chrom="chr1",
        from_bp=int(cohort.pos[50]),
        to_bp=int(cohort.pos[250]),
        maf=0.2,
        geno=0.005,
    )
    t, s = result.table, result.summary
    samples = np.arange(0, N_SAMPLES, 2)
    g = cohort.genotypes[chosen][:, samples].astype(float)
    g[g < 0] = np.nan
    missing = np.isnan(g).mean(axis=1)
    freq = np.nanmean(g, axis=1) / 2
    passing = (missing <= 0.005) & (np.minimum(freq, 1 - freq) >= 0.2)
    assert t["ID"] == [cohort.ids[i] for i in chosen[passing]]
    assert s["samples"]["analysed"] == len(samples)
    assert s["variants"]["read"] == len(chosen)
    assert s["variants"]["failed_geno"] == np.count_nonzero(missing > 0.005)
    assert s["variants"]["failed_maf"] == np.count_nonzero((missing <= 0.005) & ~passing)
    assert (t["OBS_CT"] >= 0.995 * len(samples)).all()


def test_samples_dropped_for_missing_values(cohort, tmp_path):
    with open(cohort.pheno_path) as f:
        lines = f.read().splitlines()
    lines[1] = lines[1].rsplit("\t", 1)[0] + "\tNA"  # sample 0: phenotype missing
    lines[2] = lines[2].rsplit("\t", 1)[0] + "\t-9"  # sample 1: plink's missing code
    lines[5] = lines[5].rsplit("\t", 1)[0] + "\t-9.0"  # sample 4: the same code, as a decimal
    pheno = write_lines(tmp_path / "pheno", lines)
    with open(cohort.covar_path) as f:
        covar_lines = f.read().splitlines()
    covar_lines[3] = covar_lines[3].rsplit("\t", 1)[0] + "\t"  # sample 2: empty field
    covar_lines[7] = covar_lines[7].rsplit("\t", 1)[0] + "\t-9e0"  # sample 6: SEX -9
    age = covar_lines[8].split("\t")
    covar_lines[8] = "\t".join(age[:2] + ["-9.00"] + age[3:])  # sample 7: AGE -9
    del covar_lines[4]  # sample 3: no covariate row
    covar = write_lines(tmp_path / "covar", covar_lines)
    result = run_gwas(bfile=cohort.prefix, pheno=pheno, covar=covar)
    assert result.summary["samples"] == {
        "genotyped": N_SAMPLES,
        "with_phenotype": N_SAMPLES - 3,
        "with_covariates": N_SAMPLES - 7,
        "kept": N_SAMPLES - 7,
        "analysed": N_SAMPLES - 7,
    }
    # Every call of an analysed sample counts: the dropped samples are exactly those above.
    g = a1_dosages(cohort, result.table, np.setdiff1d(np.arange(N_SAMPLES), [0, 1, 2, 3, 4, 6, 7]))
    np.testing.assert_array_equal(result.table["OBS_CT"], np.sum(~np.isnan(g), axis=1))


# ---- reproducibility ------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def many_blocks(tmp_path_factory):
    """Enough variants for the parallel passes over the genotypes to split into many blocks: two
    runs that combined per-thread partial sums in finishing order differed in the last digits."""
    folder = tmp_path_factory.mktemp("blocks")
    return simulate_cohort(
        str(folder / "b"), 200, 4000, n_chrom=2, n_causal=2, seed=9, vcf=str(folder / "b.vcf.gz")
    )


@pytest.mark.parametrize(
    "options",
    [
        dict(threads=2, compress=True),
        dict(model="lmm-fixed", threads=2),
        dict(pcs=10, threads=2),
        dict(vcf=True, pcs=10, threads=2),
    ],
    ids=["glm", "lmm-fixed", "pcs", "vcf pcs"],
)
def test_runs_are_byte_identical(many_blocks, tmp_path, monkeypatch, options):
    """Two runs of the same command give the same bytes in every table and summary (the times
    of the stages aside, which have their own entry)."""
    c = many_blocks
    options = dict(options)
    genotypes = {"vcf": c.vcf_path} if options.pop("vcf", False) else {"bfile": c.prefix}
    common = dict(pheno=c.pheno_path, covar=c.covar_path, out="r", **genotypes)
    clock = time.time
    for run, later in (("a", 0), ("b", 3600)):
        (tmp_path / run).mkdir()
        monkeypatch.chdir(tmp_path / run)
        # The second run an hour later (a gzip header held the time it was written).
        monkeypatch.setattr(time, "time", lambda: clock() + later)
        run_gwas(plots=False, report=False, **options, **common)
    monkeypatch.setattr(time, "time", clock)
    names = sorted(os.listdir(tmp_path / "a"))
    assert names == sorted(os.listdir(tmp_path / "b"))
    for name in names:
        a, b = ((tmp_path / run / name).read_bytes() for run in ("a", "b"))
        if name.endswith(".summary.json"):
            a, b = (json.loads(x) for x in (a, b))
            assert set(a.pop("seconds")) == set(b.pop("seconds"))
        assert a == b, name


# ---- plots ----------------------------------------------------------------------------------------


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", head[16:24])


def test_plots(cohort, tmp_path):
    from matplotlib.image import imread

    out = str(tmp_path / "r")
    result = run_gwas(bfile=cohort.prefix, pheno=cohort.pheno_path, out=out)
    assert result.files["manhattan"] == out + ".manhattan.png"
    for path, size in ((out + ".manhattan.png", (1800, 675)), (out + ".qq.png", (825, 825))):
        assert png_size(path) == size
        pixels = imread(path)[..., :3]
        ink = np.any(pixels < 0.9, axis=2)  # anything darker than near-white
        assert 0.01 < ink.mean() < 0.5
        # Points in the plotting area, not only axes and labels.
        h, w = ink.shape
        assert ink[h // 5 : 4 * h // 5, w // 5 : 4 * w // 5].mean() > 0.002
    assert not [name for name in os.listdir(tmp_path) if ".part" in name]


def test_interrupted_write_leaves_no_complete_looking_file(cohort, tmp_path, monkeypatch):
    import korvex_gwas.output as output

    def broken(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(output.json, "dump", broken)
    out = str(tmp_path / "r")
    with pytest.raises(OSError):
        run_gwas(bfile=cohort.prefix, pheno=cohort.pheno_path, out=out, plots=False)
    assert os.listdir(tmp_path) == []  # nothing of a run that did not complete


def fail_plots(monkeypatch):
    import korvex_gwas.plots as plots

    def broken(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(plots, "manhattan", broken)


FIRST_RUN = [
    "r.eigenval",
    "r.eigenvec",
    "r.gwas.tsv.gz",
    "r.manhattan.png",
    "r.pca.png",
    "r.qq.png",
    "r.report.html",
    "r.summary.json",
]


# Each case: the second run's options, whether its plots fail, the error it ends with, and the
# files of the prefix after it.
@pytest.mark.parametrize(
    "options, plots_fail, error, files",
    [
        # Fails after writing its table: the first run's files stay, complete and unmixed.
        ({}, True, OSError, FIRST_RUN),
        ({"pcs": 2}, True, OSError, FIRST_RUN),
        # Writes fewer files than the first run: only its own remain.
        ({"plots": False, "report": False}, False, None, ["r.gwas.tsv", "r.summary.json"]),
        # Rejected before writing anything: the first run's files stay.
        ({"pheno_name": "HEIGHT"}, False, GwasError, FIRST_RUN),
        ({"pcs": 300}, False, GwasError, FIRST_RUN),
    ],
    ids=["fails", "fails with pcs", "fewer files", "rejected", "rejected pcs"],
)
def test_rerun_into_the_same_prefix(
    cohort, tmp_path, monkeypatch, options, plots_fail, error, files
):
    out = str(tmp_path / "r")
    common = dict(bfile=cohort.prefix, pheno=cohort.pheno_path, out=out)
    run_gwas(pcs=2, compress=True, **common)
    assert sorted(os.listdir(tmp_path)) == FIRST_RUN
    # Temporary files that an older version left beside the prefix belong to no run: untouched.
    others = ["r.gwas.tsv.part-4242", "r.summary.json.part-17"]
    for name in others:
        (tmp_path / name).write_text("half")
    first = {name: (tmp_path / name).read_bytes() for name in FIRST_RUN}

    if plots_fail:
        fail_plots(monkeypatch)
    if error is None:
        second = run_gwas(**options, **common)
        assert sorted(second.files.values()) == [str(tmp_path / name) for name in files]
    else:
        with pytest.raises(error):
            run_gwas(**options, **common)
    assert sorted(os.listdir(tmp_path)) == sorted(files + others)
    if files == FIRST_RUN:
        assert {name: (tmp_path / name).read_bytes() for name in FIRST_RUN} == first
    for name in others:
        assert (tmp_path / name).read_text() == "half"


@pytest.mark.parametrize("fmt", ["bfile", "vcf"])
def test_pcs_written_and_checked(cohort, tmp_path, fmt):
    out = str(tmp_path / "r")
    genotypes = {fmt: cohort.prefix if fmt == "bfile" else cohort.vcf_path}
    result = run_gwas(pheno=cohort.pheno_path, pcs=2, out=out, plots=False, **genotypes)
    with open(out + ".eigenvec") as f:
        assert f.readline().split() == (["#FID", "IID"] if fmt == "bfile" else ["#IID"]) + [
            "PC1",
            "PC2",
        ]
        vec = np.array([[float(v) for v in line.split()[-2:]] for line in f])
    val = np.loadtxt(out + ".eigenval")
    assert vec.shape == (N_SAMPLES, 2) and val.shape == (2,) and val[0] >= val[1] > 0
    # The first component separates the two generated populations.
    assert abs(np.corrcoef(vec[:, 0], cohort.population)[0, 1]) > 0.9
    # The eigenvalues are those of two different relationship matrices, built here from the
    # generator's genotypes: the standardised genotypes' for PLINK input, VanRaden's for VCF.
    g = cohort.genotypes.astype(np.float64)
    g[g < 0] = np.nan
    g = mean_filled(g)
    z = g - g.mean(axis=1, keepdims=True)
    het = 2 * (g.mean(axis=1) / 2) * (1 - g.mean(axis=1) / 2)
    if fmt == "bfile":
        z = z[het > 0] / np.sqrt(het[het > 0])[:, None]
        k = z.T @ z / len(z)
    else:
        k = z.T @ z / het.sum()
    assert val[0] == pytest.approx(np.linalg.eigvalsh(k)[-1], rel=1e-5)
    assert result.summary["options"]["covariates"] == ["PC1", "PC2"]
    with pytest.raises(GwasError, match="--pcs 300 is too large"):
        run_gwas(pheno=cohort.pheno_path, pcs=300, **genotypes)


# ---- the demo -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n_samples, status, verdict",
    [
        (2000, 0, "recovered: yes, all planted variants"),
        (100, 1, "recovered: NO"),  # too few samples to reach genome-wide significance
    ],
)
def test_demo(tmp_path, capsys, n_samples, status, verdict):
    from korvex_gwas import demo

    folder = tmp_path / "demo"
    assert demo.main([str(folder)], n_samples=n_samples, n_variants=3000) == status
    out = capsys.readouterr().out
    assert verdict in out.splitlines()
    planted = out.split("planted causal variants: ")[1].splitlines()[0].split(", ")
    assert len(planted) == 5
    if status == 0:
        # Every planted variant is listed among the strongest associations, marked.
        listed = [line.split()[3] for line in out.splitlines() if line.startswith("* ")]
        assert sorted(listed) == sorted(planted)
    assert sorted(os.listdir(folder / "results")) == [
        "demo.eigenval",
        "demo.eigenvec",
        "demo.gwas.tsv",
        "demo.manhattan.png",
        "demo.pca.png",
        "demo.qq.png",
        "demo.report.html",
        "demo.summary.json",
    ]


@pytest.mark.parametrize(
    "p",
    [
        [0.5, np.nan, 0.01, 0.01, 1.0, 0.01, np.nan, 1e-300, 0.2, 0.01, 0.3, 0.01],  # ties at 10th
        [np.nan] * 15,
        [0.5, 0.1, np.nan],
        [0.04] * 30 + [0.01],
    ],
)
@pytest.mark.parametrize("count", [0, 1, 3, 10, 40])
def test_top_rows_and_lambda_gc_follow_a_full_sort(p, count):
    """top: the first `count` rows of a stable sort by P, NaN last; lambda_gc: the median of
    the 1-df chi-square statistics of the finite P over the distribution's median."""
    from korvex_gwas import lambda_gc
    from korvex_gwas.pipeline import GwasResult

    p = np.array(p)
    table = {"ID": [f"v{i}" for i in range(len(p))], "P": p}
    top = GwasResult(table, {}).top(count)
    order = sorted(range(len(p)), key=lambda i: (np.isnan(p[i]), p[i] if p[i] == p[i] else 0))
    assert [row["ID"] for row in top] == [f"v{i}" for i in order[:count]]
    finite = p[np.isfinite(p)]
    want = np.median(stats.chi2.isf(finite, 1)) / stats.chi2.ppf(0.5, 1) if len(finite) else None
    got = lambda_gc(p)
    assert np.isnan(got) if want is None else got == pytest.approx(want, rel=1e-9)
