"""The leave-one-chromosome-out mixed model (--lmm loco): the kinship of every chromosome but one
against NumPy built directly from the other chromosomes' genotypes (1e-10 relative), whatever
the thread count, the block sizes, the order of the chromosomes in the file or where the sums are
kept; each chromosome's variants tested against a generalised least-squares fit written here with
that kinship; GEMMA (-gk 1 on the other chromosomes, -lmm 1 on the chromosome) on the same data,
and the whole-genome model against GEMMA too (-gk 1 and -lmm 1 on every chromosome); and the
errors of inputs it cannot run on."""

import json
import math
import os
import shutil
import subprocess

import numpy as np
import pytest
from plink_fixtures import random_genotypes
from scipy import optimize, stats

from korvex_gwas import run_gwas
from korvex_gwas.cli import main
from korvex_gwas.genotypes import Block
from korvex_gwas.lmm import chromosome_sums
from korvex_gwas.scan import QcRule
from korvex_gwas.simulate import simulate_cohort


def filled_rows(g):
    """Genotypes (variants x samples, -9 missing) with each missing call replaced by the float32
    mean of the variant's calls, as float64."""
    g = np.asarray(g, dtype=np.float64)
    g = np.where(g < 0, np.nan, g)
    mean = np.nanmean(g, axis=1, keepdims=True).astype(np.float32).astype(np.float64)
    return np.where(np.isnan(g), mean, g)


def numpy_kinship(g):
    """VanRaden's kinship of filled genotypes (variants x samples)."""
    z = g - g.mean(axis=1, keepdims=True)
    p = g.mean(axis=1) / 2
    return z.T @ z / np.sum(2 * p * (1 - p))


# ---- the kinship of every chromosome but one ---------------------------------------------------


@pytest.mark.parametrize(
    "layout, chunk, budget",
    [
        ([("1", 30), ("2", 45), ("3", 25)], 16, None),
        ([("1", 30), ("2", 45), ("3", 25)], 7, 0),  # every chromosome's sums in the file
        ([("2", 20), ("1", 33), ("2", 17), ("X", 12)], 9, 60 * 60 * 8),  # chromosome 2 twice
    ],
    ids=["in memory", "on disk", "chromosome met twice"],
)
def test_kinship_without_each_chromosome_matches_numpy(layout, chunk, budget):
    rng = np.random.default_rng(len(layout) * chunk)
    n = 60
    names = [name for name, count in layout for _ in range(count)]
    g = random_genotypes(rng, len(names), n, 0.05)
    g[4] = 1  # no variation: counted, adds nothing
    chrom = np.array(names)

    def blocks():
        for lo in range(0, len(names), chunk):
            values = g[lo : lo + chunk].astype(np.float32)
            yield Block(None, None, values, {"CHROM": names[lo : lo + chunk]})

    def chroms_of(block):
        return block.desc["CHROM"]

    runs = [
        chromosome_sums(blocks(), QcRule(), n, chroms_of, threads=t, budget=budget) for t in (1, 2)
    ]
    filled = filled_rows(g)
    for name in dict.fromkeys(names):
        want = numpy_kinship(filled[chrom != name])
        k, used = runs[0].without(name)
        assert used == int(np.count_nonzero(chrom != name))
        np.testing.assert_allclose(k, want, rtol=0, atol=1e-10 * np.abs(want).max())
        np.testing.assert_array_equal(runs[1].without(name)[0], k)
    assert runs[0].names == list(dict.fromkeys(names))


# ---- the scan ----------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def cohort(tmp_path_factory):
    folder = tmp_path_factory.mktemp("loco")
    return simulate_cohort(
        str(folder / "c"),
        150,
        240,
        n_chrom=3,
        n_causal=2,
        variance_each=0.15,
        fst=0.1,
        missing_rate=0.01,
        seed=11,
        vcf=str(folder / "c.vcf.gz"),
    )


def reml_loglik(k, x, y, lam):
    """Restricted log-likelihood of y ~ N(Xb, s2 (K + lam I)), s2 profiled out, up to a
    constant, in the original coordinates."""
    n, q = x.shape
    v = k + lam * np.eye(n)
    vi = np.linalg.inv(v)
    xvx = x.T @ vi @ x
    r = y - x @ np.linalg.solve(xvx, x.T @ vi @ y)
    return -0.5 * (
        np.linalg.slogdet(v)[1] + np.linalg.slogdet(xvx)[1] + (n - q) * np.log(r @ vi @ r)
    )


def gls(k, x, y, lam, marker):
    """Generalised least squares of y on [X | marker] with covariance K + lam I: beta, se, p
    (Wald, normal) of the marker."""
    vi = np.linalg.inv(k + lam * np.eye(len(y)))
    xa = np.column_stack([x, marker])
    a = xa.T @ vi @ xa
    b = np.linalg.solve(a, xa.T @ vi @ y)
    r = y - xa @ b
    se = math.sqrt(r @ vi @ r / (len(y) - xa.shape[1]) * np.linalg.inv(a)[-1, -1])
    return b[-1], se, 2 * stats.norm.sf(abs(b[-1] / se))


@pytest.mark.parametrize(
    "model, source", [("lmm-fixed-loco", "bfile"), ("lmm-loco", "vcf")], ids=["fixed", "reml"]
)
def test_each_chromosome_is_tested_against_the_others_kinship(cohort, model, source):
    c = cohort
    genotypes = {"bfile": c.prefix} if source == "bfile" else {"vcf": c.vcf_path}
    result = run_gwas(pheno=c.pheno_path, covar=c.covar_path, model=model, **genotypes)
    t = result.table
    x = np.column_stack([np.ones(len(c.phenotype)), c.covariates])
    y = c.phenotype
    chrom = np.array(c.chrom)
    filled = filled_rows(c.genotypes)
    row_of = {v: i for i, v in enumerate(c.ids)}
    loco = result.summary["loco"]
    assert loco["kinship_chromosomes"] == ["1", "2", "3"]
    assert list(loco["chromosomes"]) == ["1", "2", "3"]
    checked = 0
    for name in ("1", "2", "3"):
        k = numpy_kinship(filled[chrom != name])
        fact = loco["chromosomes"][name]
        assert fact["kinship_variants"] == int(np.count_nonzero(chrom != name))
        rows = [i for i in range(len(t["ID"])) if t["CHROM"][i] == name][::6]
        if model == "lmm-fixed-loco":
            log10_lam = fact["null_model"]["log10_lambda"]
            best = optimize.minimize_scalar(
                lambda v: -reml_loglik(k, x, y, 10.0**v), bounds=(-5, 5), method="bounded",
                options={"xatol": 1e-7},
            )  # fmt: skip
            assert log10_lam == pytest.approx(best.x, abs=1e-4)
        for i in rows:
            r = row_of[t["ID"][i]]
            marker = filled[r] if t["A1"][i] == c.allele2[r] else 2.0 - filled[r]
            if np.ptp(marker) == 0:
                continue
            lam = 10.0**log10_lam if model == "lmm-fixed-loco" else t["LAMBDA"][i]
            beta, se, p = gls(k, x, y, lam, marker)
            assert t["BETA"][i] == pytest.approx(beta, rel=2e-4, abs=1e-4 * se), t["ID"][i]
            assert t["SE"][i] == pytest.approx(se, rel=2e-4), t["ID"][i]
            assert t["P"][i] == pytest.approx(p, rel=2e-3, abs=1e-6), t["ID"][i]
            checked += 1
    assert checked > 20


def test_tables_are_identical_for_any_thread_count(cohort, tmp_path):
    c = cohort
    tables = []
    for threads in (1, 2, 3):
        out = str(tmp_path / f"t{threads}")
        # Blocks of 50 variants: some hold the end of one chromosome and the start of the next.
        run_gwas(bfile=c.prefix, pheno=c.pheno_path, covar=c.covar_path, model="lmm-loco",
                 threads=threads, chunk_size=50, out=out, plots=False, report=False)  # fmt: skip
        tables.append((tmp_path / f"t{threads}.gwas.tsv").read_bytes())
    assert tables[0] == tables[1] == tables[2]


def gemma_fileset(c, folder):
    """The cohort as GEMMA reads it: the phenotype in the .fam, the covariates with an intercept
    column in a table of their own."""
    base = os.path.join(folder, "g")
    for ext in (".bed", ".bim"):
        shutil.copyfile(c.prefix + ext, base + ext)
    with open(base + ".fam", "w") as f:
        for fid, iid, v in zip(c.fids, c.iids, c.phenotype.tolist()):
            f.write(f"{fid} {iid} 0 0 0 {v:.6f}\n")
    with open(base + ".cov", "w") as f:
        f.writelines(f"1 {a:.1f} {int(s)}\n" for a, s in c.covariates.tolist())
    return base


@pytest.mark.skipif(
    not (shutil.which("gemma") and shutil.which("plink2")), reason="needs gemma and plink2"
)
@pytest.mark.parametrize("model", ["lmm-loco", "lmm"], ids=["chromosome left out", "whole genome"])
def test_matches_gemma(cohort, tmp_path, model):
    c = cohort
    base = gemma_fileset(c, str(tmp_path))
    result = run_gwas(bfile=c.prefix, pheno=c.pheno_path, covar=c.covar_path, model=model,
                      maf=0.01, geno=0.05)  # GEMMA's default filters  # fmt: skip
    t = result.table
    mine = {v: i for i, v in enumerate(t["ID"])}
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    compared = 0
    for name in ("1", "3") if model == "lmm-loco" else ("all",):
        kin, test = f"{base}.not{name}", f"{base}.chr{name}"
        for out, flag in ((kin, "--not-chr"), (test, "--chr")):
            if name == "all":  # the whole genome: kinship and tests from every chromosome
                for ext in (".bed", ".bim", ".fam"):
                    os.link(base + ext, out + ext)
                continue
            subprocess.run(["plink2", "--bfile", base, flag, name, "--make-bed", "--out", out,
                            "--threads", "1"], check=True, capture_output=True)  # fmt: skip
        run = dict(check=True, capture_output=True, env=env, cwd=str(tmp_path))
        subprocess.run(["gemma", "-bfile", kin, "-gk", "1", "-o", f"k{name}"], **run)
        subprocess.run(["gemma", "-bfile", test, "-k", f"output/k{name}.cXX.txt", "-c",
                        base + ".cov", "-lmm", "1", "-o", f"a{name}"], **run)  # fmt: skip
        with open(tmp_path / "output" / f"a{name}.assoc.txt") as f:
            head = f.readline().split()
            col = {h: j for j, h in enumerate(head)}
            for line in f:
                row = line.split()
                i = mine[row[col["rs"]]]
                # GEMMA's effect allele is the .bim's first allele column.
                sign = 1.0 if t["A1"][i] == row[col["allele1"]] else -1.0
                if float(row[col["l_remle"]]) in (1e-5, 1e5):
                    continue  # GEMMA's search ended at its bound (its matrix has another scale)
                se = float(row[col["se"]])
                assert sign * t["BETA"][i] == pytest.approx(float(row[col["beta"]]), abs=5e-3 * se)
                assert t["SE"][i] == pytest.approx(se, rel=1e-3)
                compared += 1
    assert compared > (100 if model == "lmm-loco" else 150)


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--one-chromosome"], "needs variants on at least two chromosomes"),
        (["--workers", "2"], "--lmm loco runs on one machine"),
        (["--lmm-mod", "reml fixed loco"], "--lmm takes one of reml and fixed"),
    ],
    ids=["one chromosome", "dask", "reml and fixed"],
)
def test_inputs_it_cannot_run_on_are_one_line_errors(cohort, tmp_path, capsys, argv, message):
    c = cohort
    bfile = c.prefix
    modifiers = ["loco"]
    if argv[0] == "--one-chromosome":
        bfile = simulate_cohort(str(tmp_path / "one"), 40, 30, n_chrom=1, n_causal=1).prefix
        argv = []
    elif argv[0] == "--lmm-mod":
        modifiers, argv = argv[1].split(), []
    status = main(["--bfile", bfile, "--pheno", c.pheno_path, "--lmm", *modifiers, *argv,
                   "--out", str(tmp_path / "r"), "--no-plots", "--quiet"])  # fmt: skip
    err = capsys.readouterr().err
    assert status == 1 and message in err and err.count("\n") == 1, err
    assert not os.path.exists(tmp_path / "r.gwas.tsv")


def test_command_line_runs_the_loco_model(cohort, tmp_path, capsys):
    c = cohort
    out = str(tmp_path / "r")
    status = main(["--bfile", c.prefix, "--pheno", c.pheno_path, "--lmm", "fixed", "loco",
                   "--chr", "2", "--out", out, "--no-plots", "--no-report"])  # fmt: skip
    printed = capsys.readouterr().out
    assert status == 0
    assert "leave one chromosome out: 1 tested chromosome(s)" in printed
    summary = json.loads((tmp_path / "r.summary.json").read_text())
    assert summary["model"] == "lmm-fixed-loco"
    # --chr 2 tests chromosome 2 only, with the kinship of chromosomes 1 and 3.
    assert list(summary["loco"]["chromosomes"]) == ["2"]
    others = c.chrom.count("1") + c.chrom.count("3")
    assert summary["loco"]["chromosomes"]["2"]["kinship_variants"] == others


def test_phenotypes_sharing_samples_share_the_decompositions(cohort, tmp_path):
    """Two phenotypes scanned together (one eigendecomposition per chromosome for both) give
    the tables of runs of each alone."""
    c = cohort
    rng = np.random.default_rng(2)
    second = c.phenotype[::-1] + rng.normal(0.0, 0.5, len(c.phenotype))
    pheno = tmp_path / "two.pheno"
    pheno.write_text(
        "#FID\tIID\tA\tB\n"
        + "".join(
            f"{f}\t{i}\t{a:.6f}\t{b:.6f}\n"
            for f, i, a, b in zip(c.fids, c.iids, c.phenotype.tolist(), second.tolist())
        )
    )
    common = dict(bfile=c.prefix, pheno=str(pheno), covar=c.covar_path, model="lmm-fixed-loco",
                  plots=False, report=False)  # fmt: skip
    run_gwas(out=str(tmp_path / "both"), **common)
    for name in ("A", "B"):
        run_gwas(out=str(tmp_path / name), pheno_name=name, **common)
        together = (tmp_path / f"both.{name}.gwas.tsv").read_bytes()
        assert together == (tmp_path / f"{name}.gwas.tsv").read_bytes(), name
