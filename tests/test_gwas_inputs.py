"""korvex-gwas inputs: the phenotype, covariate and sample-list layouts, and bad inputs, each of
which ends the command with one line on stderr and a non-zero status."""

import gzip
import json
import math
import os
import runpy
import subprocess
import sys

import numpy as np
import pytest

from korvex_gwas.cli import main
from korvex_gwas.simulate import simulate_cohort
from korvex_gwas.tables import read_keep, read_sample_table

NAN = math.nan


@pytest.mark.parametrize(
    "text, columns, fids, iids, values",
    [
        ("#FID\tIID\tP\nF1\tA\t1.5\nF2\tB\t-2\n", ["P"], ["F1", "F2"], ["A", "B"], [[1.5], [-2]]),
        (
            "FID IID P Q\r\nF1 A 1 NA\r\n\r\nF2  B  -9 .\r\n",
            ["P", "Q"],
            ["F1", "F2"],
            ["A", "B"],
            [[1, NAN], [NAN, NAN]],
        ),
        ("#IID P\nA 2\n", ["P"], None, ["A"], [[2]]),
        ("IID\tP\nA\t2\n", ["P"], None, ["A"], [[2]]),
        (
            "F1 A 3.5 4\nF2 B nan 1e3\n",
            ["PHENO1", "PHENO2"],
            ["F1", "F2"],
            ["A", "B"],
            [[3.5, 4], [NAN, 1000]],
        ),
        # Tab-separated lines keep empty fields, which are missing values.
        ("#FID\tIID\tP\tQ\nF1\tA\t\t2\n", ["P", "Q"], ["F1"], ["A"], [[NAN, 2]]),
        # -9 is missing however it is written; values near it are not.
        (
            "IID P Q R S\nA -9.0 -9.00 -9e0 -9.5\nB -90e-1 -0.9E1 -90 9\nC -0009 +9 -9.000001 -8.9\n",
            ["P", "Q", "R", "S"],
            None,
            ["A", "B", "C"],
            [[NAN, NAN, NAN, -9.5], [NAN, NAN, -90, 9], [NAN, 9, -9.000001, -8.9]],
        ),
        # A byte-order mark before the header (some editors write one) is not part of it.
        ("\ufeffFID IID Y\nF1 A 1\n", ["Y"], ["F1"], ["A"], [[1]]),
        ("\ufeffF1 A 2\n", ["PHENO1"], ["F1"], ["A"], [[2]]),
    ],
)
def test_table_layouts(tmp_path, text, columns, fids, iids, values):
    for name, opener in (("t.txt", open), ("t.txt.gz", gzip.open)):
        path = str(tmp_path / name)
        with opener(path, "wt", newline="") as f:
            f.write(text)
        table = read_sample_table(path, "PHENO")
        assert (table.columns, table.fids, table.iids) == (columns, fids, iids)
        np.testing.assert_array_equal(table.values, np.array(values, dtype=float))


@pytest.mark.parametrize(
    "text, pairs",
    [
        ("A\nB\n", [(None, "A"), (None, "B")]),
        ("F1 A\nF2 B extra\n", [("F1", "A"), ("F2", "B")]),
        ("#FID\tIID\nF1\tA\n", [("F1", "A")]),
        ("#IID\nA\n", [(None, "A")]),
        ("\ufeffIID\nA\n", [(None, "A")]),
    ],
)
def test_keep_layouts(tmp_path, text, pairs):
    path = tmp_path / "keep"
    path.write_text(text)
    assert read_keep(str(path)) == pairs


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tiny")
    return simulate_cohort(
        str(folder / "t"), 40, 60, n_chrom=2, n_causal=1, seed=2, vcf=str(folder / "t.vcf")
    )


def edit(path, tmp_path, name, change):
    with open(path) as f:
        lines = f.read().splitlines()
    change(lines)
    target = tmp_path / name
    target.write_text("\n".join(lines) + "\n")
    return str(target)


def set_column(lines, row, column, value):
    fields = lines[row].split("\t")
    fields[column] = value
    lines[row] = "\t".join(fields)


def bad_bim(prefix, tmp_path):
    for ext in (".bed", ".fam"):
        os.symlink(prefix + ext, str(tmp_path / ("b" + ext)))
    edit(prefix + ".bim", tmp_path, "b.bim", lambda lines: lines.__setitem__(3, "1 rs4 0 100 A"))
    return str(tmp_path / "b")


def short_bed(prefix, tmp_path, edit=lambda bed: bed[:-1]):
    for ext in (".bim", ".fam"):
        os.symlink(prefix + ext, str(tmp_path / ("s" + ext)))
    with open(prefix + ".bed", "rb") as f:
        (tmp_path / "s.bed").write_bytes(edit(f.read()))
    return str(tmp_path / "s")


# Each case: a function of (cohort, tmp_path) giving the arguments, and a part of the message.
CASES = {
    "missing fileset": (lambda c, t: ["--bfile", str(t / "none")], "none.bed: No such file"),
    "missing phenotype file": (
        lambda c, t: ["--pheno", str(t / "p.txt")],
        "p.txt: No such file or directory",
    ),
    "missing VCF": (lambda c, t: ["--vcf", str(t / "x.vcf")], "x.vcf: No such file"),
    "short table line": (
        lambda c, t: ["--pheno", edit(c.pheno_path, t, "p", lambda l: l.__setitem__(5, "F4\tS4"))],
        "p line 6: expected 3 columns, found 2",
    ),
    "not a number": (
        lambda c, t: ["--pheno", edit(c.pheno_path, t, "p", lambda l: set_column(l, 2, 2, "tall"))],
        "p line 3: 'tall' in column PHENO is not a number",
    ),
    "digit groups": (
        lambda c, t: [
            "--covar",
            edit(c.covar_path, t, "c", lambda l: set_column(l, 4, 2, "1_000")),
        ],
        "c line 5: '1_000' in column AGE is not a number",
    ),
    "header without IID": (
        lambda c, t: [
            "--pheno",
            edit(c.pheno_path, t, "p", lambda l: l.__setitem__(0, "#sample\tPHENO")),
        ],
        "p line 1: a header line must start with FID",
    ),
    "duplicate sample": (
        lambda c, t: ["--pheno", edit(c.pheno_path, t, "p", lambda l: l.__setitem__(3, l[1]))],
        "p line 4: sample 'S0' appears twice (also on line 2)",
    ),
    "unknown phenotype": (
        lambda c, t: ["--pheno-name", "HEIGHT"],
        "no phenotype column named 'HEIGHT' (columns: PHENO)",
    ),
    "unknown covariate": (
        lambda c, t: ["--covar", c.covar_path, "--covar-name", "AGE,BMI"],
        "no covariate column named 'BMI' (columns: AGE, SEX)",
    ),
    "no overlap": (
        lambda c, t: [
            "--pheno",
            edit(
                c.pheno_path,
                t,
                "p",
                lambda l: l.__setitem__(slice(1, None), [x.replace("\tS", "\tX") for x in l[1:]]),
            ),
        ],
        "no overlapping samples",
    ),
    "FID mismatch": (
        lambda c, t: ["--pheno", edit(c.pheno_path, t, "p", lambda l: set_column(l, 2, 0, "G1"))],
        "p line 3: sample 'S1' has FID 'G1' but 'F1'",
    ),
    "no variance": (
        lambda c, t: [
            "--pheno",
            edit(
                c.pheno_path,
                t,
                "p",
                lambda l: [set_column(l, i, 2, "1.0") for i in range(1, len(l))],
            ),
        ],
        "phenotype 'PHENO' has no variance over the 40 analysed samples",
    ),
    "constant covariate": (
        lambda c, t: [
            "--covar",
            edit(
                c.covar_path, t, "c", lambda l: [set_column(l, i, 3, "1") for i in range(1, len(l))]
            ),
        ],
        "covariate 'SEX' is constant",
    ),
    "too many components": (lambda c, t: ["--pcs", "40"], "--pcs 40 is too large"),
    "malformed bim": (
        lambda c, t: ["--bfile", bad_bim(c.prefix, t)],
        "b.bim line 4: malformed BIM line",
    ),
    "bed of the wrong size": (
        lambda c, t: ["--bfile", short_bed(c.prefix, t)],
        "s.bed: 602 bytes, but 40 samples and 60 variants need 603",
    ),
    "sample-major bed": (
        lambda c, t: ["--bfile", short_bed(c.prefix, t, lambda bed: bed[:2] + b"\x00" + bed[3:])],
        "s.bed: Only SNP-major BED supported",
    ),
    "bed of two bytes": (
        lambda c, t: ["--bfile", short_bed(c.prefix, t, lambda bed: bed[:2])],
        "s.bed: BED too small",
    ),
    "range without chromosome": (lambda c, t: ["--from-bp", "100"], "--from-bp/--to-bp need --chr"),
    "bad option value": (lambda c, t: ["--lmm", "exact"], "argument --lmm: invalid choice"),
    "Dask with VCF": (
        lambda c, t: ["--vcf", c.vcf_path, "--workers", "2"],
        "read indexed inputs only",
    ),
}


def run_cli(argv, capsys):
    try:
        status = main(argv)
    except SystemExit as exc:  # argparse
        status = exc.code
    captured = capsys.readouterr()
    return status, captured.out, captured.err


@pytest.mark.parametrize("case", CASES)
def test_bad_input_ends_with_one_line(tiny, tmp_path, capsys, case):
    make_args, message = CASES[case]
    args = make_args(tiny, tmp_path)
    base = {"--bfile": tiny.prefix, "--pheno": tiny.pheno_path}
    if "--vcf" in args:
        base.pop("--bfile")
    for flag, value in base.items():
        if flag not in args:
            args = [flag, value] + args
    out = tmp_path / "out" / "r"
    status, stdout, stderr = run_cli(args + ["--out", str(out), "--quiet"], capsys)
    assert status != 0
    assert stderr.count("\n") == 1 and stderr.startswith("korvex-gwas: error: "), stderr
    assert message in stderr
    assert stdout == ""
    assert not out.parent.exists() or not os.listdir(out.parent)


def test_missing_dask_names_the_extra(tiny, tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "dask", None)  # import dask fails
    status, _, stderr = run_cli(
        [
            "--bfile",
            tiny.prefix,
            "--pheno",
            tiny.pheno_path,
            "--workers",
            "2",
            "--out",
            str(tmp_path / "r"),
        ],
        capsys,
    )
    assert status == 1
    assert stderr == (
        "korvex-gwas: error: --dask/--workers need Dask distributed; install it "
        "with: pip install 'korvex[dask]'\n"
    )


def test_console_script(tiny, tmp_path):
    script = os.path.join(os.path.dirname(sys.executable), "korvex-gwas")
    assert os.path.exists(script), "the korvex-gwas console script is not installed"
    done = subprocess.run([script, "--help"], capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0 and "--bfile PREFIX" in done.stdout
    done = subprocess.run(
        [
            script,
            "--bfile",
            tiny.prefix,
            "--pheno",
            tiny.pheno_path,
            "--pcs",
            "2",
            "--out",
            "res/r",
        ],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""  # no progress bar without a terminal
    assert "top hits:" in done.stdout
    assert sorted(os.listdir(tmp_path / "res")) == [
        "r.eigenval",
        "r.eigenvec",
        "r.gwas.tsv",
        "r.manhattan.png",
        "r.pca.png",
        "r.qq.png",
        "r.report.html",
        "r.summary.json",
    ]
    done = subprocess.run(
        [sys.executable, "-m", "korvex_gwas", "--bfile", "missing", "--pheno", "p"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    assert (done.returncode, done.stderr) == (
        1,
        "korvex-gwas: error: missing.bed: No such file or directory\n",
    )


def test_positions_and_ids_as_the_reader_reads_them(tiny, tmp_path):
    """POS follows the module's reader on odd .bim positions; a '.' ID becomes CHROM:POS:REF:ALT."""
    import korvex
    from korvex_gwas import run_gwas

    odd = {0: "12x", 1: "+7", 2: "99999999999", 3: "-5", 4: "1_000"}

    def change(lines):
        for row, pos in odd.items():
            fields = lines[row].split("\t")
            fields[3] = pos
            lines[row] = "\t".join(fields)
        fields = lines[5].split("\t")
        fields[1] = "."
        lines[5] = "\t".join(fields)

    for ext in (".bed", ".fam"):
        os.symlink(tiny.prefix + ext, str(tmp_path / ("o" + ext)))
    edit(tiny.prefix + ".bim", tmp_path, "o.bim", change)
    prefix = str(tmp_path / "o")
    table = run_gwas(bfile=prefix, pheno=tiny.pheno_path).table
    _, sites = korvex.BedChunkReader(prefix).next_chunk(100)
    assert table["POS"].tolist() == [s.pos for s in sites]
    assert table["POS"].tolist()[:5] == [0, 7, 0, -5, 0]
    assert table["ID"][5] == f"{tiny.chrom[5]}:{tiny.pos[5]}:{tiny.allele2[5]}:{tiny.allele1[5]}"


def test_entry_points_do_not_run_again_in_spawned_workers(capsys):
    """Dask's worker processes are spawned: each runs the parent's main script or module again
    under the name __mp_main__, which must not start a second run."""
    script = os.path.join(os.path.dirname(sys.executable), "korvex-gwas")
    runpy.run_path(script, run_name="__mp_main__")
    runpy.run_module("korvex_gwas", run_name="__mp_main__", alter_sys=True)
    assert capsys.readouterr() == ("", "")


def shuffled_table(path, rows, columns, header, rng):
    """A table of `rows` (fid, iid, {column: text}) in a random order, holding `columns`;
    `header` is the header's ID part ("#FID IID", "#IID", ...) or None for no header line (FID
    and IID columns then)."""
    with_fid = header is None or "FID" in header.upper()
    lines = [] if header is None else [" ".join([header] + columns)]
    for k in rng.permutation(len(rows)).tolist():
        fid, iid, values = rows[k]
        lines.append(" ".join(([fid] if with_fid else []) + [iid] + [values[c] for c in columns]))
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def read_columns(path):
    """{iid: (fid, {column: text})} of a table written by simulate_cohort."""
    with open(path) as f:
        names = f.readline().split()[2:]
        return {
            fields[1]: (fields[0], dict(zip(names, fields[2:])))
            for fields in (line.split() for line in f)
        }


@pytest.mark.parametrize(
    "header, pheno_name, covar_name",
    [
        ("#FID IID", ["HEIGHT"], ["AGE", "SEX"]),
        ("FID IID", ["HEIGHT"], ["AGE,SEX"]),
        ("#IID", ["HEIGHT"], ["AGE", "SEX"]),
        ("iid", ["HEIGHT"], ["AGE,SEX"]),
        # Without a header the columns are PHENO1, ... and COVAR1, ...
        (None, ["PHENO2"], ["COVAR3", "COVAR1"]),
    ],
    ids=["#FID IID", "FID IID", "#IID", "iid", "no header"],
)
def test_named_columns_of_shuffled_tables(tiny, tmp_path, capsys, header, pheno_name, covar_name):
    """--pheno-name and --covar-name pick columns of wider tables whose rows are in another order
    than the .fam's and include samples that are not genotyped: the results are those of the
    tables that hold only the chosen columns, one row per genotyped sample in .fam order."""
    rng = np.random.default_rng(11)
    pheno = read_columns(tiny.pheno_path)
    covar = read_columns(tiny.covar_path)
    noise = lambda: f"{rng.normal():.4f}"  # noqa: E731
    # Missing values in the columns not chosen must not drop a sample.
    pheno_rows = [
        (fid, iid, {"NOISE": noise(), "HEIGHT": v["PHENO"], "FLAG": ["-9", "NA"][j % 2]})
        for j, (iid, (fid, v)) in enumerate(pheno.items())
    ]
    pheno_rows += [
        (f"X{j}", f"X{j}", {"NOISE": noise(), "HEIGHT": noise(), "FLAG": "1"}) for j in range(5)
    ]
    covar_rows = [
        (fid, iid, {"SEX": v["SEX"], "NOISE": "NA" if j % 3 else noise(), "AGE": v["AGE"]})
        for j, (iid, (fid, v)) in enumerate(covar.items())
    ]
    covar_rows += [
        (f"Y{j}", f"Y{j}", {"SEX": "1", "NOISE": noise(), "AGE": noise()}) for j in range(3)
    ]
    pheno_path = shuffled_table(
        tmp_path / "p.txt", pheno_rows, ["NOISE", "HEIGHT", "FLAG"], header, rng
    )
    covar_path = shuffled_table(
        tmp_path / "c.txt", covar_rows, ["SEX", "NOISE", "AGE"], header, rng
    )

    common = ["--bfile", tiny.prefix, "--no-plots", "--quiet"]
    aligned = str(tmp_path / "aligned")
    named = str(tmp_path / "named")
    assert (
        run_cli(
            common + ["--pheno", tiny.pheno_path, "--covar", tiny.covar_path, "--out", aligned],
            capsys,
        )[0]
        == 0
    )
    status, _, stderr = run_cli(
        common
        + [
            "--pheno",
            pheno_path,
            "--pheno-name",
            *pheno_name,
            "--covar",
            covar_path,
            "--covar-name",
            *covar_name,
            "--out",
            named,
        ],
        capsys,
    )
    assert status == 0, stderr
    with open(aligned + ".gwas.tsv", "rb") as a, open(named + ".gwas.tsv", "rb") as b:
        assert a.read() == b.read()
    summaries = []
    for prefix in (aligned, named):
        with open(prefix + ".summary.json") as f:
            summaries.append(json.load(f))
    assert (
        summaries[1]["samples"]
        == summaries[0]["samples"]
        == {
            "genotyped": 40,
            "with_phenotype": 40,
            "with_covariates": 40,
            "kept": 40,
            "analysed": 40,
        }
    )
    assert summaries[1]["options"]["phenotype"] == pheno_name[0]
    assert summaries[1]["options"]["covariates"] == [
        name for item in covar_name for name in item.split(",")
    ]
