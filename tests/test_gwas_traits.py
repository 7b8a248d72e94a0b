"""Many phenotypes in one pass, case/control phenotypes, categorical covariates and plink2's
selection flags: checked against statsmodels, plink2 on the same files, and hand-computed values."""

import json
import math
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

from korvex_gwas import _native, run_gwas
from korvex_gwas.cli import main
from korvex_gwas.simulate import simulate_cohort

PLINK2 = shutil.which("plink2")
needs_plink2 = pytest.mark.skipif(PLINK2 is None, reason="plink2 is not installed")
N = 240


@pytest.fixture(scope="module")
def cohort(tmp_path_factory):
    folder = tmp_path_factory.mktemp("traits")
    c = simulate_cohort(
        str(folder / "c"),
        N,
        400,
        n_chrom=3,
        n_causal=3,
        variance_each=0.1,
        missing_rate=0.0,
        seed=11,
        vcf=str(folder / "c.vcf"),
    )
    rng = np.random.default_rng(5)
    g = c.genotypes.astype(float)
    liability = 0.8 * (g[c.causal[0]] - g[c.causal[0]].mean()) + rng.normal(size=N)
    cc = np.where(liability > np.quantile(liability, 0.6), 2, 1)
    cc[rng.random(N) < 0.05] = 0  # 0: missing in plink2's 1/2 coding
    quant = {f"Q{k}": rng.normal(size=N) + 0.3 * k * g[c.causal[k % 3]] for k in range(4)}
    quant["Q3"][rng.random(N) < 0.1] = np.nan  # another missingness pattern
    lines = ["FID\tIID\tCC\t" + "\t".join(quant)]
    for j in range(N):
        vals = [str(cc[j])] + ["NA" if np.isnan(q[j]) else f"{q[j]:.6f}" for q in quant.values()]
        lines.append(f"{c.fids[j]}\t{c.iids[j]}\t" + "\t".join(vals))
    write(folder / "traits.txt", lines)
    sites = ["north", "south", "east", "west"]
    lines = ["FID\tIID\tAGE\tSITE\tSEX\tNOTES"]
    for j in range(N):
        site = sites[rng.choice(4, p=[0.4, 0.3, 0.2, 0.1])]
        lines.append(
            f"{c.fids[j]}\t{c.iids[j]}\t{c.covariates[j, 0]:.3f}\t{site}\t"
            f"{'M' if rng.random() < 0.55 else 'F'}\tfree_text_{j}"
        )
    write(folder / "covar.txt", lines)
    c.traits = str(folder / "traits.txt")
    c.categorical = str(folder / "covar.txt")
    c.folder = folder
    return c


def read(path):
    with open(path) as f:
        return f.read()


def write(path, lines):
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return str(path)


def plink2_glm(cohort, tmp_path, pheno_name, *extra, covar_name=("AGE", "SITE", "SEX")):
    out = str(tmp_path / "p2")
    subprocess.run(
        [
            PLINK2,
            "--bfile",
            cohort.prefix,
            "--pheno",
            cohort.traits,
            "--pheno-name",
            pheno_name,
            "--covar",
            cohort.categorical,
            "--covar-name",
            *covar_name,
            "--threads",
            "1",
            "--out",
            out,
            *extra,
        ],
        check=True,
        capture_output=True,
    )
    name = next(f for f in os.listdir(tmp_path) if f.startswith("p2.") and ".glm." in f)
    with open(tmp_path / name) as f:
        header = f.readline().lstrip("#").split()
        rows = [dict(zip(header, line.split())) for line in f]
    added = Glm((r["ID"], r) for r in rows if r.get("TEST", "ADD") == "ADD")
    # Without hide-covar: the covariate terms plink2 fitted, as named in its TEST column.
    added.terms = [r["TEST"] for r in rows if r["ID"] == rows[0]["ID"] and r["TEST"] != "ADD"]
    return added


class Glm(dict):
    """plink2's ADD rows by variant ID, and `terms`: its covariate terms."""

    terms: list = []


# ---- the least-squares kernel of several phenotypes ---------------------------------------------


def test_linear_scan_is_least_squares_of_each_phenotype():
    """Against statsmodels OLS per phenotype; a constant marker has no estimate; each phenotype's
    numbers are bitwise those of a scan of it alone, with any thread count."""
    sm = pytest.importorskip("statsmodels.api")
    rng = np.random.default_rng(0)
    n, p = 57, 5
    cov = np.column_stack([np.ones(n), rng.normal(size=(n, 2))])
    basis, _ = np.linalg.qr(cov)
    g = rng.integers(0, 3, size=(9, n)).astype(np.float32)
    g[3] = 1.0
    ys = rng.normal(size=(n, p)) * [1, 10, 0.1, 3, 1] + g[0][:, None] * 0.5
    resid = ys - basis @ (basis.T @ ys)
    out = _native.linear_scan(g, basis, resid, threads=1)
    for k in range(p):
        for e in range(len(g)):
            if e == 3:
                assert np.isnan(out[e, k]).all()
                continue
            fit = sm.OLS(ys[:, k], np.column_stack([cov, g[e]])).fit()
            np.testing.assert_allclose(
                out[e, k], [fit.params[-1], fit.bse[-1], fit.pvalues[-1]], rtol=1e-9
            )
        alone = _native.linear_scan(g, basis, resid[:, [k]].copy(), threads=3)
        assert alone[:, 0].tobytes() == out[:, k].tobytes()


# ---- Hardy-Weinberg exact test ------------------------------------------------------------------


def hwe_enumerated(het, hom1, hom2, midp=False):
    """The exact test by enumerating every heterozygote count with its probability under HWE
    (Levene's formula with exact integers)."""
    n = het + hom1 + hom2
    a = 2 * hom1 + het
    probs = {}
    for h in range(a % 2, min(a, 2 * n - a) + 1, 2):
        x = (a - h) // 2
        y = n - h - x
        probs[h] = (
            math.factorial(n)
            * math.factorial(a)
            * math.factorial(2 * n - a)
            * 2**h
            / (math.factorial(x) * math.factorial(h) * math.factorial(y) * math.factorial(2 * n))
        )
    obs = probs[het]
    p = sum(v for v in probs.values() if v <= obs * (1 + 1e-12))
    return p - obs / 2 if midp else p


@pytest.mark.parametrize(
    "het, hom1, hom2",
    [
        (0, 10, 0),
        (10, 0, 0),
        (5, 3, 2),
        (0, 50, 50),
        (100, 0, 0),
        (57, 14, 29),
        (1, 0, 99),
        (2, 400, 0),
        (230, 600, 170),
        (3, 3, 3),
    ],
)
def test_hwe_exact_against_enumeration(het, hom1, hom2):
    for midp in (False, True):
        got = _native.hwe_exact(np.array([het]), np.array([hom1]), np.array([hom2]), midp=midp)
        assert got[0] == pytest.approx(hwe_enumerated(het, hom1, hom2, midp), rel=1e-9, abs=1e-300)
    # keep-fewhet: a deficit of heterozygotes passes whatever its p-value.
    few = _native.hwe_exact(np.array([0]), np.array([50]), np.array([50]), keep_fewhet=True)
    many = _native.hwe_exact(np.array([100]), np.array([0]), np.array([0]), keep_fewhet=True)
    assert few[0] == 1.0 and many[0] < 1e-20


@needs_plink2
@pytest.mark.parametrize("midp", [False, True])
def test_hwe_exact_matches_plink2_hardy(cohort, tmp_path, midp):
    out = str(tmp_path / "h")
    subprocess.run(
        [PLINK2, "--bfile", cohort.prefix, "--hardy", *(["midp"] if midp else []), "--out", out],
        check=True,
        capture_output=True,
    )
    lines = read(out + ".hardy").splitlines()
    header = lines[0].lstrip("#").split()
    rows = [dict(zip(header, line.split())) for line in lines[1:]]
    counts = {
        k: np.array([int(r[k]) for r in rows]) for k in ("HET_A1_CT", "HOM_A1_CT", "TWO_AX_CT")
    }
    theirs = np.array([float(r["MIDP" if midp else "P"]) for r in rows])
    ours = _native.hwe_exact(
        counts["HET_A1_CT"], counts["HOM_A1_CT"], counts["TWO_AX_CT"], midp=midp
    )
    assert (theirs < 1e-3).any() and (theirs > 0.5).any()
    np.testing.assert_allclose(ours, theirs, rtol=1e-5)  # plink2 prints six digits


# ---- many phenotypes in one pass ----------------------------------------------------------------


def test_phenotypes_in_one_pass_equal_single_runs(cohort, tmp_path):
    """Every column when none is named; each table byte for byte that of a run of its phenotype
    alone (Q3 has its own missingness, so its own design and QC); one summary lists them."""
    q_only = write(
        tmp_path / "q.txt",
        [
            "\t".join(line.split("\t")[:2] + line.split("\t")[3:])
            for line in read(cohort.traits).splitlines()
        ],
    )
    common = dict(bfile=cohort.prefix, covar=cohort.covar_path, plots=False, report=False)
    run = run_gwas(pheno=q_only, out=str(tmp_path / "all"), **common)
    names = ["Q0", "Q1", "Q2", "Q3"]
    assert [r.name for r in run] == names
    summary = json.loads(read(tmp_path / "all.summary.json"))
    assert [p["phenotype"] for p in summary["phenotypes"]] == names
    assert summary["phenotypes"][3]["samples"]["analysed"] < N
    for name in names:
        alone = run_gwas(pheno=q_only, pheno_name=name, out=str(tmp_path / name), **common)
        assert alone.summary["samples"] == run.result(name).summary["samples"]
        both = [(tmp_path / f).read_bytes() for f in (f"all.{name}.gwas.tsv", f"{name}.gwas.tsv")]
        assert both[0] == both[1]
        assert summary["files"][f"{name}.table"] == str(tmp_path / f"all.{name}.gwas.tsv")
    assert not (tmp_path / "all.gwas.tsv").exists()
    with pytest.raises(AttributeError, match="4 phenotypes"):
        _ = run.table


# ---- categorical covariates ---------------------------------------------------------------------


@needs_plink2
def test_categorical_covariates_match_plink2(cohort, tmp_path):
    """Text columns become indicators with the most common level as reference, as plink2 codes
    them; the unselected NOTES column (a different text in every row) is never read."""
    theirs = plink2_glm(cohort, tmp_path, "Q1", "--glm")
    run = run_gwas(
        bfile=cohort.prefix,
        pheno=cohort.traits,
        pheno_name="Q1",
        covar=cohort.categorical,
        covar_name=["AGE", "SITE", "SEX"],
    )
    table = run.table
    levels = run.summary["covariate_levels"]
    rows = [line.split("\t") for line in read(cohort.categorical).splitlines()[1:]]
    for column, name in ((3, "SITE"), (4, "SEX")):
        values = [r[column] for r in rows]
        assert levels[name]["reference"] == max(sorted(set(values)), key=values.count)
    expected = ["AGE"]
    for column, name in ((3, "SITE"), (4, "SEX")):
        names = sorted({r[column] for r in rows} - {levels[name]["reference"]})
        expected += [f"{name}={level}" for level in names]
    assert run.summary["covariates"] == expected
    assert sorted(theirs.terms) == sorted(expected)  # the same reference levels as plink2
    compared = 0
    for i, vid in enumerate(table["ID"]):
        p = float(theirs[vid]["P"])
        assert abs(math.log10(table["P"][i]) - math.log10(p)) <= 1e-4
        compared += 1
    assert compared == len(theirs) > 300


# ---- selection flags ----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def id_lists(cohort):
    ids = [line.split()[1] for line in read(cohort.prefix + ".bim").splitlines()]
    return {
        "extract": write(cohort.folder / "extract.txt", ids[::3]),
        "exclude": write(cohort.folder / "exclude.txt", [" ".join(ids[:50]), *ids[100:120]]),
        "remove": write(
            cohort.folder / "remove.txt",
            [f"{f} {i}" for f, i in zip(cohort.fids[:30], cohort.iids[:30])],
        ),
    }


FLAG_SETS = [
    ["--chr", "1,3"],
    ["--chr", "2-3"],
    ["--chr", "1", "3"],
    ["--not-chr", "2"],
    ["--chr", "2", "--from-bp", "50000", "--to-bp", "100000"],
    ["--extract", "@extract"],
    ["--exclude", "@exclude"],
    ["--remove", "@remove"],
    ["--mac", "60"],
    ["--hwe", "0.01"],
    ["--hwe", "0.01", "midp"],
    ["--hwe", "0.01", "keep-fewhet"],
    ["--extract", "@extract", "--chr", "1-2", "--mac", "30"],
]


@needs_plink2
@pytest.mark.parametrize("flags", FLAG_SETS, ids=lambda f: " ".join(f))
@pytest.mark.parametrize("source", ["bfile", "vcf"])
def test_selection_flags_match_plink2(cohort, id_lists, tmp_path, flags, source):
    flags = [id_lists[f[1:]] if f.startswith("@") else f for f in flags]
    theirs = plink2_glm(cohort, tmp_path, "Q0", "--glm", "hide-covar", *flags, covar_name=("AGE",))
    genotypes = ["--bfile", cohort.prefix] if source == "bfile" else ["--vcf", cohort.vcf_path]
    out = str(tmp_path / "k")
    assert (
        main(
            [
                *genotypes,
                "--pheno",
                cohort.traits,
                "--pheno-name",
                "Q0",
                "--covar",
                cohort.categorical,
                "--covar-name",
                "AGE",
                "--out",
                out,
                "--no-plots",
                "--no-report",
                "--quiet",
                *flags,
            ]
        )
        == 0
    )
    with open(out + ".gwas.tsv") as f:
        header = f.readline().split()
        ours = {r[2]: dict(zip(header, r)) for r in (line.split() for line in f)}
    assert set(ours) == set(theirs)
    for vid, row in ours.items():
        assert int(row["OBS_CT"]) == int(theirs[vid]["OBS_CT"])
        if theirs[vid]["ERRCODE"] == ".":  # not one of plink2's own collinearity verdicts
            assert float(row["P"]) == pytest.approx(float(theirs[vid]["P"]), rel=2e-5)
    summary = json.loads(read(out + ".summary.json"))
    removed = summary["filters"]["variants"]
    n_sites = 400
    failed = summary["variants"]["failed_mac"] + summary["variants"]["failed_hwe"]
    assert n_sites - sum(removed.values()) - failed == len(ours)


@pytest.mark.parametrize("source", ["bfile", "vcf"])
def test_wgr_scan_takes_the_selection(cohort, id_lists, tmp_path, source):
    """--wgr's own scan tests the variants the region and ID lists select, on a stream too."""
    genotypes = {"bfile": cohort.prefix} if source == "bfile" else {"vcf": cohort.vcf_path}
    run = run_gwas(
        **genotypes,
        pheno=cohort.traits,
        pheno_name="Q0",
        model="wgr",
        wgr_block=100,
        chrom="1,3",
        exclude=id_lists["exclude"],
    )
    bim = [line.split() for line in read(cohort.prefix + ".bim").splitlines()]
    excluded = set(read(id_lists["exclude"]).split())
    wanted = [r[1] for r in bim if r[0] in ("1", "3") and r[1] not in excluded]
    assert list(run.table["ID"]) == wanted
    assert run.summary["filters"]["variants"] == {
        "region": sum(r[0] == "2" for r in bim),
        "exclude": sum(r[0] != "2" and r[1] in excluded for r in bim),
    }


# ---- bad values ---------------------------------------------------------------------------------


def bad_inputs(cohort, folder):
    ids = list(zip(cohort.fids, cohort.iids))
    one_class = write(
        folder / "one.txt",
        ["FID IID D"] + [f"{f} {i} {1 if k % 5 else 0}" for k, (f, i) in enumerate(ids)],
    )
    lonely = write(
        folder / "lonely.txt",
        ["FID IID B"]
        + [
            f"{f} {i} {'rare' if k == 7 else ('a' if k % 2 else 'b')}"
            for k, (f, i) in enumerate(ids)
        ],
    )
    empty = write(folder / "empty.txt", [""])
    return {
        "unknown phenotype": (["--pheno-name", "NOPE"], "no phenotype column named 'NOPE'"),
        "one class": (["--pheno", one_class, "--pheno-name", "D"], "all of them are controls"),
        "lonely level": (
            ["--covar", lonely, "--pheno-name", "Q0"],
            "level 'rare' is present in one analysed sample",
        ),
        "empty remove": (["--remove", empty], "no sample IDs"),
        "empty extract": (["--extract", empty], "no variant IDs"),
        "bad range": (["--chr", "3-1"], "not a range"),
        "hwe modifier": (["--hwe", "0.01", "mid"], "unknown --hwe modifier"),
        "glm modifier": (["--glm", "firth", "no-firth"], "one of firth-fallback"),
        "loco of two": (
            ["--wgr", "--loco", empty, "--pheno-name", "Q0", "Q1"],
            "--loco holds the predictions of one phenotype",
        ),
    }


@pytest.mark.parametrize(
    "case",
    [
        "unknown phenotype",
        "one class",
        "lonely level",
        "empty remove",
        "empty extract",
        "bad range",
        "hwe modifier",
        "glm modifier",
        "loco of two",
    ],
)
def test_bad_values_end_with_one_line_and_no_results(cohort, tmp_path, capsys, case):
    flags, message = bad_inputs(cohort, tmp_path)[case]
    base = {"--pheno": cohort.traits, "--pheno-name": "Q0"}
    for flag in ("--pheno", "--pheno-name"):
        if flag in flags:
            base.pop(flag)
    argv = ["--bfile", cohort.prefix, "--out", str(tmp_path / "r"), "--no-report", *flags]
    for flag, value in base.items():
        argv += [flag, value]
    assert main(argv) != 0
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err, err
    assert not [f for f in os.listdir(tmp_path) if f.startswith("r.") or f.startswith(".korvex")]


def test_version_flag(capsys):
    with pytest.raises(SystemExit) as stop:
        main(["--version"])
    assert stop.value.code == 0
    assert capsys.readouterr().out.startswith("korvex-gwas ")


# ---- case/control phenotypes --------------------------------------------------------------------


@pytest.fixture(scope="module")
def case_control(cohort):
    pytest.importorskip("korvex_gwas.logistic")
    return run_gwas(
        bfile=cohort.prefix,
        pheno=cohort.traits,
        pheno_name="CC",
        covar=cohort.categorical,
        covar_name="AGE",
    )


def test_case_control_is_logistic_regression(cohort, case_control):
    """1/2 coding with 0 missing; BETA, SE and P of statsmodels' Logit on the same samples."""
    sm = pytest.importorskip("statsmodels.api")
    result = case_control[0]
    assert (result.summary["kind"], result.summary["model"]) == ("case/control", "logistic")
    rows = [line.split("\t") for line in read(cohort.traits).splitlines()[1:]]
    cc = np.array([int(r[2]) for r in rows])
    age = np.array(
        [float(line.split("\t")[2]) for line in read(cohort.categorical).splitlines()[1:]]
    )
    present = cc > 0
    assert result.summary["samples"]["cases"] == np.count_nonzero(cc == 2)
    assert result.summary["samples"]["controls"] == np.count_nonzero(cc == 1)
    table = result.table
    np.testing.assert_array_equal(table["CASE_CT"] + table["CTRL_CT"], table["OBS_CT"])
    ids = [line.split()[1] for line in read(cohort.prefix + ".bim").splitlines()]
    checked = 0
    for i in np.flatnonzero(np.array(table["FIRTH?"]) == "N")[:20]:
        e = ids.index(table["ID"][i])
        g = cohort.genotypes[e].astype(float)
        if table["A1"][i] != table["REF"][i]:  # genotypes count the .bim's sixth column (REF)
            g = 2.0 - g
        x = np.column_stack([np.ones(present.sum()), age[present], g[present]])
        fit = sm.Logit((cc[present] == 2).astype(float), x).fit(disp=0, tol=1e-12)
        assert table["BETA"][i] == pytest.approx(fit.params[-1], rel=1e-5, abs=1e-8)
        assert table["SE"][i] == pytest.approx(fit.bse[-1], rel=1e-5)
        assert table["P"][i] == pytest.approx(fit.pvalues[-1], rel=1e-4)
        checked += 1
    assert checked == 20


@needs_plink2
def test_case_control_matches_plink2_firth_fallback(cohort, case_control, tmp_path):
    theirs = plink2_glm(
        cohort, tmp_path, "CC", "--glm", "firth-fallback", "hide-covar", covar_name=("AGE",)
    )
    table = case_control[0].table
    same_fit = compared = 0
    for i, vid in enumerate(table["ID"]):
        row = theirs[vid]
        same_fit += row["FIRTH?"] == table["FIRTH?"][i]
        if row["P"] != "NA":
            assert abs(math.log10(table["P"][i]) - math.log10(float(row["P"]))) <= 1e-3
            compared += 1
    assert same_fit >= 0.999 * len(table["ID"]) and compared > 300


@needs_plink2
@pytest.mark.parametrize("modifier, firth", [("firth", "always"), ("no-firth", "never")])
def test_glm_modifiers_match_plink2(cohort, tmp_path, modifier, firth):
    """--glm firth (Firth's regression for every variant) and --glm no-firth against plink2 with
    the same modifier: the same p-values wherever both give one, the same rows without one.
    (plink2 gets the covariate standardised: on AGE's own scale its collinearity check rejects
    about one variant in eight, which the standardised design korvex fits does not.)"""
    pytest.importorskip("korvex_gwas.logistic")
    theirs = plink2_glm(
        cohort,
        tmp_path,
        "CC",
        "--glm",
        modifier,
        "hide-covar",
        "--covar-variance-standardize",
        covar_name=("AGE",),
    )
    table = run_gwas(
        bfile=cohort.prefix,
        pheno=cohort.traits,
        pheno_name="CC",
        covar=cohort.categorical,
        covar_name="AGE",
        firth=firth,
    ).table
    assert set(table["FIRTH?"]) == {"Y" if firth == "always" else "N"}
    compared = 0
    for i, vid in enumerate(table["ID"]):
        p = theirs[vid]["P"]
        assert (p == "NA") == math.isnan(table["P"][i]), vid
        if p != "NA":
            assert abs(math.log10(table["P"][i]) - math.log10(float(p))) <= 1e-3
            compared += 1
    assert compared > 300


def test_case_control_codings_and_mixed_runs(cohort, case_control, tmp_path):
    """--1 coding gives the same table; --quantitative gives least squares; a run of CC and Q0
    gives each the table of its own run."""
    rows = [line.split("\t") for line in read(cohort.traits).splitlines()]
    recoded = write(
        tmp_path / "01.txt",
        ["\t".join(rows[0][:3])]
        + ["\t".join(r[:2] + [{"0": "NA", "1": "0", "2": "1"}[r[2]]]) for r in rows[1:]],
    )
    common = dict(bfile=cohort.prefix, covar=cohort.categorical, covar_name="AGE")
    ones = run_gwas(pheno=recoded, case_control_01=True, **common)
    for name in ("BETA", "SE", "P"):
        np.testing.assert_array_equal(ones.table[name], case_control.table[name])
    forced = run_gwas(pheno=recoded, case_control_01=True, quantitative=True, **common)
    assert forced[0].summary["kind"] == "quantitative" and "FIRTH?" not in forced.table
    out = str(tmp_path / "mixed")
    both = run_gwas(pheno=cohort.traits, pheno_name="CC,Q0", out=out, plots=False, **common)
    run_gwas(
        pheno=cohort.traits,
        pheno_name="Q0",
        out=str(tmp_path / "q0"),
        plots=False,
        report=False,
        **common,
    )
    assert [r.summary["model"] for r in both] == ["logistic", "linear"]
    assert (tmp_path / "mixed.Q0.gwas.tsv").read_bytes() == (tmp_path / "q0.gwas.tsv").read_bytes()
    # The report: one section per phenotype, in order, each with its own model and strongest hit.
    page = read(out + ".report.html")
    data = re.search(r'<script id="korvex-data" type="application/json">(.*?)</script>', page, re.S)
    sections = json.loads(data.group(1))["phenotypes"]
    assert [s["name"] for s in sections] == ["CC", "Q0"]
    for section, result in zip(sections, both):
        assert section["facts"]["model"] == result.summary["model"]
        assert section["top"]["rows"][0][2] == result.top(1)[0]["ID"]
    for name in ("BETA", "P", "FIRTH?"):
        assert list(both[0].table[name]) == list(case_control.table[name])


def test_separated_rare_variant_gets_a_finite_firth_estimate(tmp_path):
    """Every carrier a case: the ordinary fit diverges, Firth's gives a finite estimate."""
    pytest.importorskip("korvex_gwas.logistic")
    from plink_fixtures import write_fileset

    rng = np.random.default_rng(8)
    n = 150
    y = np.where(np.arange(n) % 3 == 0, 2, 1)
    g = rng.binomial(2, 0.3, size=(6, n))
    g[2] = 0
    g[2, np.flatnonzero(y == 2)[:4]] = 1  # four carriers, all of them cases
    ids = [f"s{j}" for j in range(n)]
    write_fileset(str(tmp_path / "sep"), g, ids=ids)
    pheno = write(
        tmp_path / "cc.txt", ["FID IID CC"] + [f"fam{j} {i} {y[j]}" for j, i in enumerate(ids)]
    )
    for firth in ("fallback", "always"):
        t = run_gwas(bfile=str(tmp_path / "sep"), pheno=pheno, firth=firth).table
        assert len(t["ID"]) == 6
        row = 2
        assert t["FIRTH?"][row] == "Y"
        assert np.isfinite([t["BETA"][row], t["SE"][row], t["P"][row]]).all()
        assert t["BETA"][row] > 0


DOSAGE = os.path.join(os.path.dirname(__file__), "data", "dosage", "cohort")
DOSAGE_FLAGS = [
    ["--chr", "2"],
    ["--not-chr", "1"],
    ["--chr", "1", "--from-bp", "1100", "--to-bp", "1500"],
    ["--extract", "@ids"],
    ["--exclude", "@ids"],
    ["--mac", "25"],
    ["--remove", "@samples"],
]


@needs_plink2
@pytest.mark.parametrize("flags", DOSAGE_FLAGS, ids=lambda f: " ".join(f))
@pytest.mark.parametrize("kind", ["pfile", "bgen", "vcf"])
def test_selection_flags_on_dosage_inputs_match_plink2(tmp_path, flags, kind):
    """The committed dosage fixtures: the variants and sample counts plink2 --glm keeps on the
    .pgen with the same flags."""
    if kind == "pfile":
        pytest.importorskip("pgenlib")
    lists = {
        "ids": write(tmp_path / "ids.txt", [f"rs{k}" for k in range(1, 49, 4)]),
        "samples": write(tmp_path / "samples.txt", [f"s{k}" for k in range(0, 60, 6)]),
    }
    flags = [lists[f[1:]] if f.startswith("@") else f for f in flags]
    out = str(tmp_path / "p2")
    subprocess.run(
        [
            PLINK2,
            "--pfile",
            DOSAGE,
            "--pheno",
            DOSAGE + ".pheno",
            "--glm",
            "allow-no-covars",
            "--threads",
            "1",
            "--out",
            out,
            *flags,
        ],
        check=True,
        capture_output=True,
    )
    lines = read(out + ".y.glm.linear").splitlines()
    head = lines[0].lstrip("#").split()
    theirs = {r[2]: dict(zip(head, r)) for r in (line.split() for line in lines[1:])}
    genotypes = {
        "pfile": ["--pfile", DOSAGE],
        "bgen": ["--bgen", DOSAGE + "-12.bgen", "--sample", DOSAGE + "-12.sample"],
        "vcf": ["--vcf", DOSAGE + ".vcf", "--dosage", "DS"],
    }[kind]
    ours = str(tmp_path / "k")
    assert (
        main(
            [
                *genotypes,
                "--pheno",
                DOSAGE + ".pheno",
                "--out",
                ours,
                "--no-plots",
                "--no-report",
                "--quiet",
                *flags,
            ]
        )
        == 0
    )
    lines = read(ours + ".gwas.tsv").splitlines()
    head = lines[0].split()
    rows = {r[2]: dict(zip(head, r)) for r in (line.split("\t") for line in lines[1:])}
    assert set(rows) == set(theirs)
    samples = json.loads(read(ours + ".summary.json"))["samples"]["analysed"]
    assert samples == max(int(r["OBS_CT"]) for r in theirs.values())


@pytest.mark.parametrize("count", [3, 17])
def test_packed_scan_of_several_phenotypes(tmp_path, count):
    """Two groups of phenotypes (two sets of analysed samples, as two missingness patterns give)
    scanned in one pass over packed .bed rows: each table within 1e-6 of the decoded scan's, and
    bitwise that of a packed scan of its phenotype alone (17 phenotypes and the covariates fill
    more than one table slice)."""
    from plink_fixtures import random_genotypes, write_fileset

    from korvex_gwas.design import make_design
    from korvex_gwas.genotypes import PlinkSource, Selection
    from korvex_gwas.scan import (
        GroupAnalysis,
        LinearModel,
        QcRule,
        ScanPart,
        scan_blocks,
        scan_packed,
    )

    rng = np.random.default_rng(3)
    n, m = 150, 120
    prefix = str(tmp_path / "set")
    write_fileset(prefix, random_genotypes(rng, m, n, 0.05), pad_code=3)
    source = PlinkSource(prefix)
    qc = QcRule(maf=0.02)
    selection = Selection(count=source.n_sites)
    groups = []
    for size in (120, n - 7):
        samples = np.array(sorted(rng.choice(n, size=size, replace=False).tolist()))
        design = make_design(rng.normal(size=(size, 3)), ["a", "b", "c"])
        ys = [rng.normal(size=size) * (k + 1) + k for k in range(count)]
        groups.append((samples, design, ys))

    def tables(chosen, packed):
        analyses = [
            GroupAnalysis(
                [(LinearModel.fit(ys, design, 2), list(range(len(ys))))],
                [ScanPart() for _ in ys],
                samples,
            )
            for samples, design, ys in chosen
        ]
        if packed:
            scan_packed(source.packed_blocks(selection, 32), analyses, qc, None)
        else:
            scan_blocks(source.blocks(None, selection, 32), analyses, qc)
        return [[part.table(source) for part in a.parts] for a in analyses]

    packed, decoded = tables(groups, True), tables(groups, False)
    for (samples, design, ys), got_group, want_group in zip(groups, packed, decoded):
        for k, (got, want) in enumerate(zip(got_group, want_group)):
            assert list(got["ID"]) == list(want["ID"]) and list(got["A1"]) == list(want["A1"])
            np.testing.assert_array_equal(got["OBS_CT"], want["OBS_CT"])
            for name in ("BETA", "SE", "P"):
                np.testing.assert_allclose(got[name], want[name], rtol=1e-6)
            ((alone,),) = tables([(samples, design, [ys[k]])], True)
            for name in ("BETA", "SE", "P"):
                assert got[name].tobytes() == alone[name].tobytes()


def test_tables_of_a_run_share_number_text_only_for_the_same_bits(tmp_path):
    """The tables of one run print each its own values: -0.0 (equal to 0.0, printed
    differently) and NaN after a table that held 0.0 and NaN."""
    from korvex_gwas.output import write_table

    first = {"ID": ["a", "b"], "A1_FREQ": np.array([0.25, 0.0]), "BETA": np.array([np.nan, 1.5])}
    second = dict(first, A1_FREQ=np.array([0.25, -0.0]), BETA=np.array([np.nan, 1.5]))
    for name, table in (("1", first), ("2", second)):
        write_table(str(tmp_path / f"{name}.tsv"), table, False)
    write_table(str(tmp_path / "alone.tsv"), second, False)
    assert read(tmp_path / "2.tsv") == read(tmp_path / "alone.tsv")
    assert read(tmp_path / "2.tsv").splitlines()[2] == "b\t-0\t1.5"
