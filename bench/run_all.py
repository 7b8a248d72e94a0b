"""Every benchmark case against its peers in one run, on one thread budget, as one markdown table.

    .venv/bin/python bench/run_all.py [--quick] [--only NAME,NAME] [--threads 2] [--repeat 3]
        [--out bench/results.md] [--list]

Each case runs korvex and its peers as separate commands (korvex-gwas as a researcher types it,
the library calls as `python -c` snippets, the peers' own programs) on data generated once
under bench/data/ by the generators the individual benchmark scripts use. The runs of a case are
interleaved: one round runs every command of the case once, in order, and --repeat rounds are
made; the table gives the median wall time of each command, with its median CPU time (user +
system of the process and the processes it waited for) and median peak RSS, and the ratio of
korvex's median wall time to the fastest peer's (below 1: korvex is faster).

Settings, the same for every command: --threads N (default 2) for every tool that takes a thread
count (korvex threads=N, KORVEX_NUM_THREADS=N, plink2 --threads N, bcftools --threads N), BLAS
threads N (OPENBLAS_NUM_THREADS, OMP_NUM_THREADS, MKL_NUM_THREADS), OPENBLAS_CORETYPE and
OPENBLAS_L2_SIZE removed from the environment of every command (the case `openblas-env`
measures once what they change for plink2 --pca when the calling environment sets them), and
PYTHONDONTWRITEBYTECODE too, so that the Python commands run from compiled modules as an installed
package does.
plink2's PCA runs both exact (--pca) and approximate (--pca approx): the ratio is taken against
the faster of the two at the size. GEMMA computes its kinship (-gk 1) and tests (-lmm 1) in the
same timed command.

The Python peers (bed-reader, cyvcf2, scikit-learn) run from the interpreter that runs this
script (pip install bed-reader cyvcf2 scikit-learn into it); a peer that is missing gets a "not
installed" row. Peak RSS is GNU time's (/usr/bin/time, apt `time`) when it is installed.

--quick runs the cases marked quick (the GLM at 2,000 x 100,000 with and without missing calls,
the GRM PCA, PLINK reading, .vcf.gz conversion, a small LMM and the SVD). On the idle 2-core
machine, 19 cases in three rounds took 14 minutes and the four longest (GWAS with PCs, GRM PCA at
5,000 samples, the .vcf.gz merge, the LMM at 6,000 samples) 4 minutes in one round; generating
the data of every case once takes about 20 minutes more, and more than twice that under load.
--list prints the cases. The table is printed and written to --out.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from typing import Callable, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
sys.path.insert(0, HERE)

BLAS_TYPE_ENV = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
NO_BYTECODE_ENV = ("PYTHONDONTWRITEBYTECODE",)
N_COVARIATES = 3


# ---- how a command is run and measured ---------------------------------------------------------


def base_env(threads: int) -> dict:
    # PYTHONDONTWRITEBYTECODE goes too: an installed package carries its compiled modules, and
    # without them every korvex-gwas run would compile its modules again.
    env = {k: v for k, v in os.environ.items() if k not in BLAS_TYPE_ENV + NO_BYTECODE_ENV}
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        env[name] = str(threads)
    env["KORVEX_NUM_THREADS"] = str(threads)
    return env


@dataclasses.dataclass
class Sample:
    wall: float
    cpu: float
    rss_mib: float
    stage: Optional[float] = None  # the wall time of the stage the run reports (Run.stage)


def measure(cmd: list, env: dict, cwd: str) -> Sample:
    """Runs `cmd` to completion: wall time, CPU time (user + system, the command and the
    processes it waited for) and peak RSS (the largest of them). The command runs under GNU time
    when it is installed: a child forked from this process would otherwise report this process's
    peak RSS when it was larger (Linux carries it across exec)."""
    timer = shutil.which("time") or ("/usr/bin/time" if os.path.exists("/usr/bin/time") else None)
    report = os.path.join(cwd, ".rss")
    if timer:
        cmd = [timer, "-q", "-f", "%M", "-o", report] + list(cmd)
    t = time.perf_counter()
    proc = subprocess.Popen(
        cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
    )
    stderr = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - t
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        tail = stderr.decode(errors="replace").strip().splitlines()[-5:]
        raise RuntimeError(f"{' '.join(map(str, cmd))} failed ({proc.returncode}): {tail}")
    rss_mib = usage.ru_maxrss / 1024
    if timer:
        with open(report) as f:
            rss_mib = int(f.read().split()[-1]) / 1024
    return Sample(wall, usage.ru_utime + usage.ru_stime, rss_mib)


@dataclasses.dataclass
class Run:
    tool: str  # "korvex" or the peer's name, as the table shows it
    label: str  # what runs
    cmd: Callable[[dict, str], list]  # (data paths, scratch folder) -> argv
    extra_env: dict = dataclasses.field(default_factory=dict)
    korvex: bool = False
    needs: tuple = ()  # programs the command runs (checked before the case runs)
    modules: tuple = ()  # Python packages it imports (from this interpreter)
    compared: bool = True  # False: shown for reference, neither given a ratio nor a peer
    # (name, reader): a stage of the run whose own wall time the run records, read from its
    # scratch folder after it ended (a row of its own in the table, beside the whole command)
    stage: Optional[tuple] = None

    def installed(self, data: dict) -> bool:
        first = self.cmd(data, tempfile.gettempdir())[0]
        return (
            first is not None
            and all(tool(name) for name in self.needs)
            and all(has_module(name) for name in self.modules)
        )


@dataclasses.dataclass
class Case:
    name: str
    title: str
    quick: bool
    data: Callable[[argparse.Namespace], dict]  # generates (once) and returns the paths
    runs: Callable[[argparse.Namespace], list]
    note: str = ""


def python_cmd(code: str, *args) -> list:
    return [sys.executable, "-c", textwrap.dedent(code), *map(str, args)]


def korvex_gwas() -> list:
    script = os.path.join(os.path.dirname(sys.executable), "korvex-gwas")
    return [script] if os.path.exists(script) else [sys.executable, "-m", "korvex_gwas"]


def tool(name: str) -> Optional[str]:
    return shutil.which(name)


def has_module(name: str) -> bool:
    done = subprocess.run([sys.executable, "-c", f"import {name}"], capture_output=True)
    return done.returncode == 0


# ---- data ----------------------------------------------------------------------------------------


def plink_cohort(n: int, m: int, missing: float, seed: int = 0, **kw) -> dict:
    """A fileset of plink_data.make_fileset with a phenotype and 3 covariates (plink2's layout)."""
    from plink_data import make_fileset, write_pheno_covar

    tag = f"{n}x{m}_m{missing:g}" + "".join(f"_{k}{v}" for k, v in sorted(kw.items()))
    prefix = make_fileset(os.path.join(DATA, f"all_{tag}"), n, m, missing, seed, **kw)
    if not os.path.exists(prefix + ".covar") or os.path.getmtime(
        prefix + ".covar"
    ) < os.path.getmtime(prefix + ".bed"):
        write_pheno_covar(prefix, seed + 1, N_COVARIATES, ".10g")
    return {"prefix": prefix, "n": n, "m": m}


def vcf_of(cohort: dict, threads: int) -> dict:
    """The cohort as a bgzipped VCF, written by plink2 (or korvex and bgzip)."""
    prefix = cohort["prefix"]
    vcf = prefix + ".vcf.gz"
    if not os.path.exists(vcf) or os.path.getmtime(vcf) < os.path.getmtime(prefix + ".bed"):
        subprocess.run(
            [tool("plink2"), "--bfile", prefix, "--export", "vcf", "bgz", "id-paste=iid",
             "--threads", str(threads), "--out", prefix],
            check=True, capture_output=True,
        )  # fmt: skip
    return dict(cohort, vcf=vcf)


def halves_of(cohort: dict) -> dict:
    from bench_merge import split_halves

    h1, h2 = split_halves(cohort["prefix"], cohort["n"], tool("bgzip"), tool("tabix"))
    return dict(cohort, h1=h1 + ".vcf.gz", h2=h2 + ".vcf.gz")


def dosage_cohort(n: int, m: int, threads: int) -> dict:
    import bench_dosage

    bench_dosage.THREADS = threads
    return {"prefix": bench_dosage.make_data(tool("plink2"), n, m)}


def dense_matrix(m: int, n: int) -> dict:
    import numpy as np

    path = os.path.join(DATA, f"all_dense_{m}x{n}.npy")
    if not os.path.exists(path):
        from bench_svd import genotype_like

        os.makedirs(DATA, exist_ok=True)
        np.save(path, np.ascontiguousarray(genotype_like(m, n, 0), dtype=np.float64))
    return {"npy": path}


# ---- the cases -----------------------------------------------------------------------------------


def scan_seconds(out: str) -> float:
    """The wall time of the scan stage (reading, QC, testing and making the table) of the
    korvex-gwas run whose --out prefix is out/k, from the stage timings of its summary.json."""
    import json

    with open(os.path.join(out, "k.summary.json")) as f:
        return float(json.load(f)["seconds"]["scan"])


def glm_case(n: int, m: int, missing: float, quick: bool) -> Case:
    def runs(a):
        def korvex(d, out):
            p = d["prefix"]
            return korvex_gwas() + [
                "--bfile", p, "--pheno", p + ".pheno", "--covar", p + ".covar", "--glm",
                "--threads", str(a.threads), "--no-plots", "--no-report", "--quiet",
                "--out", os.path.join(out, "k"),
            ]  # fmt: skip

        def plink2(d, out):
            p = d["prefix"]
            return [
                tool("plink2"), "--bfile", p, "--pheno", p + ".pheno", "--covar", p + ".covar",
                "--glm", "hide-covar", "--threads", str(a.threads), "--out",
                os.path.join(out, "p"),
            ]  # fmt: skip

        return [Run("korvex", "korvex-gwas --glm", korvex, korvex=True,
                    stage=("its scan stage", scan_seconds)),
                Run("plink2", "plink2 --glm hide-covar", plink2)]  # fmt: skip

    pct = f"{100 * missing:g}% missing calls" if missing else "no missing call"
    return Case(
        f"glm-{n // 1000}k" + ("-missing" if missing else ""),
        f"GWAS, least squares, 3 covariates: {n:,} x {m:,}, {pct}",
        quick,
        lambda a: plink_cohort(n, m, missing),
        runs,
        "the whole command: start-up, tables, scan, results table (no plots, no report); "
        "the scan stage row is korvex-gwas's own timing of reading, QC, testing and making the "
        "results table (seconds.scan of its summary.json), against plink2's whole command",
    )


def gwas_pcs_case(n: int, m: int) -> Case:
    def runs(a):
        def korvex(d, out):
            p = d["prefix"]
            return korvex_gwas() + [
                "--bfile", p, "--pheno", p + ".pheno", "--covar", p + ".covar", "--glm",
                "--pcs", "10", "--threads", str(a.threads), "--no-plots", "--no-report",
                "--quiet", "--out", os.path.join(out, "k"),
            ]  # fmt: skip

        def plink2(d, out):
            # plink2's two steps, with its components appended to the covariates between them.
            p, o, t = d["prefix"], os.path.join(out, "p"), str(a.threads)
            script = (
                f'plink2 --bfile "{p}" --pca approx 10 --threads {t} --out "{o}" >/dev/null && '
                f'paste "{p}.covar" <(cut -f3- "{o}.eigenvec") > "{o}.covar" && '
                f'plink2 --bfile "{p}" --pheno "{p}.pheno" --covar "{o}.covar" --glm hide-covar '
                f'--threads {t} --out "{o}" >/dev/null'
            )
            return ["bash", "-c", script]

        return [Run("korvex", "korvex-gwas --glm --pcs 10", korvex, korvex=True),
                Run("plink2", "plink2 --pca approx 10, then --glm", plink2,
                    needs=("plink2",))]  # fmt: skip

    return Case(
        "gwas-pcs", f"GWAS with 10 principal components: {n:,} x {m:,}, 0.1% missing calls",
        False, lambda a: plink_cohort(n, m, 0.001), runs,
    )  # fmt: skip


PCA_KORVEX = """
import sys, korvex
prefix, threads = sys.argv[1], int(sys.argv[2])
korvex.grm_pca_bed(prefix, 10, 10, 2, 0.0, 1.0, 1, threads)
"""


def traits_cohort(n: int, m: int) -> dict:
    """bench_traits.py's data: a case/control phenotype CC (1/2, about 30% cases) and 20
    quantitative phenotypes Q1..Q20 over the same samples, 3 covariates, 0.1% missing calls."""
    from bench_traits import make_data

    prefix = os.path.join(DATA, f"traits_{n}x{m}")
    make_data(prefix, n, m)
    return {"prefix": prefix}


def traits_case(n: int, m: int, binary: bool) -> Case:
    def runs(a):
        def korvex(names, tag):
            def cmd(d, out):
                p = d["prefix"]
                return korvex_gwas() + [
                    "--bfile", p, "--pheno", p + ".traits", "--covar", p + ".tcovar",
                    "--pheno-name", *names, "--glm", "--threads", str(a.threads), "--no-plots",
                    "--no-report", "--quiet", "--out", os.path.join(out, tag),
                ]  # fmt: skip

            return cmd

        def plink2(names, modifiers):
            def cmd(d, out):
                p = d["prefix"]
                return [
                    tool("plink2"), "--bfile", p, "--pheno", p + ".traits", "--covar",
                    p + ".tcovar", "--pheno-name", names, "--glm", *modifiers, "hide-covar",
                    "--threads", str(a.threads), "--out", os.path.join(out, "p"),
                ]  # fmt: skip

            return cmd

        if binary:
            return [Run("korvex", "korvex-gwas --glm, case/control (Firth fallback)",
                        korvex(["CC"], "k"), korvex=True),
                    Run("plink2", "plink2 --glm firth-fallback hide-covar",
                        plink2("CC", ["firth-fallback"]))]  # fmt: skip
        qs = [f"Q{k + 1}" for k in range(20)]
        return [Run("korvex", "korvex-gwas --glm, 20 phenotypes in one run", korvex(qs, "k"),
                    korvex=True),
                Run("korvex", "korvex-gwas --glm, Q1 alone (for scale)", korvex(["Q1"], "k1"),
                    korvex=True, compared=False),
                Run("plink2", "plink2 --glm hide-covar, the same 20", plink2("Q1-Q20", []))]  # fmt: skip

    if binary:
        title = f"Case/control GWAS, logistic with Firth fallback, 3 covariates: {n:,} x {m:,}"
        note = "about 30% cases; the whole command, no plots or report"
    else:
        title = f"GWAS of 20 quantitative phenotypes in one run, 3 covariates: {n:,} x {m:,}"
        note = "one table per phenotype; Q1 alone shows the cost of one phenotype beside the 20"
    return Case("cc-2k" if binary else "pheno20-2k", title, False,
                lambda a: traits_cohort(n, m), runs, note)  # fmt: skip


def plink2_pca(a, mode: list):
    """plink2 --pca [approx] 10 on the case's fileset, as a Run command."""

    def cmd(d, out):
        return [tool("plink2"), "--bfile", d["prefix"], "--pca", *mode, "10",
                "--threads", str(a.threads), "--out", os.path.join(out, "p")]  # fmt: skip

    return cmd


def pca_case(n: int, m: int, quick: bool) -> Case:
    def runs(a):
        return [
            Run(
                "korvex",
                "grm_pca_bed k=10",
                lambda d, o: python_cmd(PCA_KORVEX, d["prefix"], a.threads),
                korvex=True,
            ),  # fmt: skip
            Run("plink2", "plink2 --pca 10 (exact)", plink2_pca(a, [])),
            Run("plink2", "plink2 --pca approx 10", plink2_pca(a, ["approx"])),
        ]

    return Case(
        f"pca-{n // 1000}k", f"GRM principal components, 10: {n:,} x {m:,}, 8 populations",
        quick, lambda a: plink_cohort(n, m, 0.01, populations=8, growing=True), runs,
        "plink2's exact and approximate PCA both run; the ratio is to the faster one",
    )  # fmt: skip


READ_KORVEX_BED = """
import sys, korvex
r = korvex.BedChunkReader(sys.argv[1])
while r.next_chunk(4096) is not None:
    pass
"""

READ_BED_READER = """
import sys, numpy as np
from bed_reader import open_bed
threads = int(sys.argv[2])
with open_bed(sys.argv[1] + ".bed", num_threads=threads) as bed:
    for lo in range(0, bed.sid_count, 4096):
        bed.read(index=np.s_[:, lo:lo + 4096], dtype="float32", num_threads=threads)
"""


def read_plink_case(n: int, m: int) -> Case:
    def runs(a):
        out = [Run("korvex", "BedChunkReader, all rows", lambda d, o: python_cmd(
            READ_KORVEX_BED, d["prefix"]), korvex=True)]  # fmt: skip
        out.append(
            Run(
                "bed-reader",
                "open_bed.read, float32, 4,096 variants at a time",
                lambda d, o: python_cmd(READ_BED_READER, d["prefix"], a.threads),
                modules=("bed_reader",),
            )
        )
        return out

    return Case(
        "read-plink", f"Reading a PLINK fileset to float32: {n:,} x {m:,}, 1% missing calls",
        True, lambda a: plink_cohort(n, m, 0.01), runs,
    )  # fmt: skip


READ_KORVEX_VCF = """
import sys, korvex
r = korvex.VcfChunkReader(sys.argv[1])
while r.next_chunk(4096) is not None:
    pass
"""

READ_CYVCF2 = """
import sys, numpy as np
from cyvcf2 import VCF
rows = []
for v in VCF(sys.argv[1], threads=int(sys.argv[2])):
    g = v.gt_types.astype(np.float32)
    rows.append(g)
    if len(rows) == 4096:
        np.stack(rows); rows = []
"""


def read_vcf_case(n: int, m: int) -> Case:
    def runs(a):
        out = [Run("korvex", "VcfChunkReader on .vcf.gz", lambda d, o: python_cmd(
            READ_KORVEX_VCF, d["vcf"]), korvex=True)]  # fmt: skip
        out.append(Run("cyvcf2", "VCF(threads=N) gt_types", lambda d, o: python_cmd(
            READ_CYVCF2, d["vcf"], a.threads), modules=("cyvcf2",)))  # fmt: skip
        return out

    return Case(
        "read-vcf", f"Reading a bgzipped VCF: {n:,} x {m:,}, 1% missing calls", False,
        lambda a: vcf_of(plink_cohort(n, m, 0.01), a.threads), runs,
    )  # fmt: skip


CONVERT_KORVEX = """
import sys, korvex
korvex.convert_genotypes(sys.argv[1], sys.argv[2], threads=int(sys.argv[3]))
"""


def convert_case(n: int, m: int, to_vcf: bool, quick: bool) -> Case:
    def runs(a):
        if to_vcf:
            return [
                Run(
                    "korvex",
                    "convert_genotypes -> .vcf.gz",
                    lambda d, o: python_cmd(
                        CONVERT_KORVEX, d["prefix"], os.path.join(o, "k.vcf.gz"), a.threads
                    ),
                    korvex=True,
                ),  # fmt: skip
                Run(
                    "plink2",
                    "plink2 --export vcf bgz",
                    lambda d, o: [
                        tool("plink2"),
                        "--bfile",
                        d["prefix"],
                        "--export",
                        "vcf",
                        "bgz",
                        "--threads",
                        str(a.threads),
                        "--out",
                        os.path.join(o, "p"),
                    ],
                ),  # fmt: skip
            ]
        return [
            Run("korvex", "convert_genotypes -> PLINK", lambda d, o: python_cmd(
                CONVERT_KORVEX, d["vcf"], os.path.join(o, "k"), a.threads), korvex=True),
            Run("plink2", "plink2 --vcf --make-bed", lambda d, o: [
                tool("plink2"), "--vcf", d["vcf"], "--make-bed", "--threads", str(a.threads),
                "--out", os.path.join(o, "p")]),  # fmt: skip
        ]  # fmt: skip

    if to_vcf:
        return Case("convert-vcf", f"PLINK -> .vcf.gz: {n:,} x {m:,}, 1% missing calls", quick,
                    lambda a: plink_cohort(n, m, 0.01), runs)  # fmt: skip
    return Case("convert-bed", f".vcf.gz -> PLINK: {n:,} x {m:,}, 1% missing calls", quick,
                lambda a: vcf_of(plink_cohort(n, m, 0.01), a.threads), runs)  # fmt: skip


MERGE_KORVEX = """
import sys, korvex
korvex.merge_genotypes(sys.argv[2:], sys.argv[1])
"""


def merge_case(n: int, m: int) -> Case:
    def runs(a):
        return [
            Run("korvex", "merge_genotypes -> .vcf.gz", lambda d, o: python_cmd(
                MERGE_KORVEX, os.path.join(o, "k.vcf.gz"), d["h1"], d["h2"]), korvex=True),
            Run("bcftools", "bcftools merge -Oz", lambda d, o: [
                tool("bcftools"), "merge", "-Oz", "--threads", str(a.threads), "-o",
                os.path.join(o, "b.vcf.gz"), d["h1"], d["h2"]]),
        ]  # fmt: skip

    return Case("merge", f"Merging two sample halves (.vcf.gz): {n:,} x {m:,}", False,
                lambda a: halves_of(plink_cohort(n, m, 0.01)), runs)  # fmt: skip


def lmm_case(n: int, m: int, quick: bool) -> Case:
    def runs(a):
        def korvex(d, out):
            p = d["prefix"]
            return korvex_gwas() + [
                "--bfile", p, "--pheno", p + ".pheno", "--lmm", "--threads", str(a.threads),
                "--no-plots", "--no-report", "--quiet", "--out", os.path.join(out, "k"),
            ]  # fmt: skip

        def gemma(d, out):
            # GEMMA reads the phenotype from the .fam: a copy of the fileset with it there.
            p = d["prefix"]
            script = (
                f'cd "{out}" && ln -s "{p}.bed" g.bed && ln -s "{p}.bim" g.bim && '
                f"awk 'NR==FNR{{if(FNR>1)y[$2]=$3;next}}{{$6=y[$2];print}}' \"{p}.pheno\" "
                f'"{p}.fam" > g.fam && gemma -bfile g -gk 1 -o kin >/dev/null && '
                f"gemma -bfile g -k output/kin.cXX.txt -lmm 1 -o lmm >/dev/null"
            )
            return ["bash", "-c", script]

        return [Run("korvex", "korvex-gwas --lmm", korvex, korvex=True),
                Run("GEMMA", "gemma -gk 1, then -lmm 1", gemma, needs=("gemma",))]  # fmt: skip

    return Case(
        f"lmm-{n // 1000}k", f"Mixed model, REML per marker: {n:,} x {m:,}, 1% missing calls",
        quick, lambda a: plink_cohort(n, m, 0.01), runs,
        "kinship from every variant, its eigendecomposition and the scan, in one command each",
    )  # fmt: skip


def dosage_case(n: int, m: int) -> Case:
    def runs(a):
        def korvex(d, out):
            p = d["prefix"]
            return korvex_gwas() + [
                "--pfile", p, "--pheno", p + ".pheno", "--glm", "--threads", str(a.threads),
                "--no-plots", "--no-report", "--quiet", "--out", os.path.join(out, "k"),
            ]  # fmt: skip

        def plink2(d, out):
            p = d["prefix"]
            return [tool("plink2"), "--pfile", p, "--pheno", p + ".pheno", "--glm",
                    "allow-no-covars", "--threads", str(a.threads), "--out",
                    os.path.join(out, "p")]  # fmt: skip

        return [Run("korvex", "korvex-gwas --pfile --glm", korvex, korvex=True),
                Run("plink2", "plink2 --pfile --glm", plink2)]  # fmt: skip

    return Case("dosage-pgen", f"GWAS on .pgen dosages, no covariate: {n:,} x {m:,}", False,
                lambda a: dosage_cohort(n, m, a.threads), runs)  # fmt: skip


SVD_KORVEX = """
import sys, numpy as np, korvex
a = np.load(sys.argv[1])
korvex.block_randomized_svd(a, 10, oversample=10, n_iter=2)
"""

SVD_SKLEARN = """
import sys, numpy as np
from sklearn.utils.extmath import randomized_svd
a = np.load(sys.argv[1])
randomized_svd(a, 10, n_oversamples=10, n_iter=2, power_iteration_normalizer="none",
               random_state=0)
"""


def svd_case(m: int, n: int) -> Case:
    def runs(a):
        out = [Run("korvex", "block_randomized_svd k=10", lambda d, o: python_cmd(
            SVD_KORVEX, d["npy"]), korvex=True)]  # fmt: skip
        out.append(Run("scikit-learn", f"randomized_svd, BLAS threads {a.threads}",
                       lambda d, o: python_cmd(SVD_SKLEARN, d["npy"]),
                       modules=("sklearn",)))  # fmt: skip
        return out

    return Case("svd", f"Randomized SVD of a dense genotype-like matrix: {m:,} x {n:,}", True,
                lambda a: dense_matrix(m, n), runs,
                "both load the matrix from a .npy file in the timed command")  # fmt: skip


def openblas_env_case(n: int, m: int) -> Case:
    def runs(a):
        found = {k: os.environ[k] for k in BLAS_TYPE_ENV if k in os.environ}

        def cmd(d, out):
            return [tool("plink2"), "--bfile", d["prefix"], "--pca", "10", "--threads",
                    str(a.threads), "--out", os.path.join(out, "p")]  # fmt: skip

        if not found:
            return []
        label = " ".join(f"{k}={v}" for k, v in found.items())
        return [Run("plink2", "plink2 --pca 10, variables unset", cmd),
                Run("plink2", f"plink2 --pca 10, {label}", cmd, extra_env=found)]  # fmt: skip

    return Case("openblas-env", f"OpenBLAS processor-type variables: plink2 --pca at {n:,} x {m:,}",
                False, lambda a: plink_cohort(n, m, 0.01, populations=8, growing=True), runs,
                "runs only when the calling environment sets them")  # fmt: skip


# ---- the cases of the other bench scripts, as commands ------------------------------------------


def bgen_case(n: int, m: int) -> Case:
    def runs(a):
        def korvex(d, out):
            p = d["prefix"]
            return korvex_gwas() + [
                "--bgen", p + ".bgen", "--sample", p + ".sample", "--pheno", p + ".pheno",
                "--glm", "--threads", str(a.threads), "--no-plots", "--no-report", "--quiet",
                "--out", os.path.join(out, "k"),
            ]  # fmt: skip

        def plink2(d, out):
            p = d["prefix"]
            return [tool("plink2"), "--bgen", p + ".bgen", "ref-last", "--sample", p + ".sample",
                    "--pheno", p + ".pheno", "--glm", "allow-no-covars", "--threads",
                    str(a.threads), "--out", os.path.join(out, "p")]  # fmt: skip

        return [Run("korvex", "korvex-gwas --bgen --glm", korvex, korvex=True),
                Run("plink2", "plink2 --bgen --glm", plink2)]  # fmt: skip

    return Case("dosage-bgen", f"GWAS on BGEN 1.2 dosages (8 bits), no covariate: {n:,} x {m:,}",
                False, lambda a: dosage_cohort(n, m, a.threads), runs,
                "korvex-gwas indexes the BGEN file in each run; plink2 imports it")  # fmt: skip


def convert_plink_case(n: int, m: int) -> Case:
    def runs(a):
        return [
            Run("korvex", "convert_genotypes -> PLINK", lambda d, o: python_cmd(
                CONVERT_KORVEX, d["prefix"], os.path.join(o, "k"), a.threads), korvex=True),
            Run("plink2", "plink2 --make-bed", lambda d, o: [
                tool("plink2"), "--bfile", d["prefix"], "--make-bed", "--threads",
                str(a.threads), "--out", os.path.join(o, "p")]),
        ]  # fmt: skip

    return Case("convert-plink", f"PLINK -> PLINK: {n:,} x {m:,}, 1% missing calls", False,
                lambda a: plink_cohort(n, m, 0.01), runs)  # fmt: skip


def merge_plink_case(n: int, m: int) -> Case:
    def runs(a):
        def plink19(d, out):
            return [tool("plink1.9"), "--bfile", d["p1"], "--bmerge", d["p2"], "--make-bed",
                    "--threads", str(a.threads), "--out", os.path.join(out, "p")]  # fmt: skip

        return [
            Run("korvex", "merge_genotypes, two PLINK -> PLINK", lambda d, o: python_cmd(
                MERGE_KORVEX, os.path.join(o, "k"), d["p1"], d["p2"]), korvex=True),
            Run("plink1.9", "plink1.9 --bmerge --make-bed", plink19, needs=("plink1.9",)),
            Run("korvex", "merge_genotypes, two .vcf.gz -> PLINK", lambda d, o: python_cmd(
                MERGE_KORVEX, os.path.join(o, "kv"), d["h1"], d["h2"]), korvex=True,
                compared=False),
            Run("bcftools", "bcftools merge -Ou (uncompressed BCF)", lambda d, o: [
                tool("bcftools"), "merge", "-Ou", "--threads", str(a.threads), "-o",
                os.path.join(o, "b.bcf"), d["h1"], d["h2"]], compared=False),
        ]  # fmt: skip

    def data(a):
        d = halves_of(plink_cohort(n, m, 0.01))
        return dict(d, p1=d["h1"][: -len(".vcf.gz")], p2=d["h2"][: -len(".vcf.gz")])

    return Case("merge-plink", f"Merging two sample halves into PLINK: {n:,} x {m:,}", False,
                data, runs,
                "the .vcf.gz rows are for scale: bcftools writes BCF, not PLINK")  # fmt: skip


SVD_BED_KORVEX = """
import sys, korvex
korvex.block_randomized_svd_bed(sys.argv[1], 10, threads=int(sys.argv[2]))
"""


def svd_bed_case(n: int, m: int) -> Case:
    def runs(a):
        return [
            Run("korvex", "block_randomized_svd_bed k=10", lambda d, o: python_cmd(
                SVD_BED_KORVEX, d["prefix"], a.threads), korvex=True),
            Run("plink2", "plink2 --pca 10 (exact)", plink2_pca(a, [])),
            Run("plink2", "plink2 --pca approx 10", plink2_pca(a, ["approx"])),
        ]  # fmt: skip

    return Case("svd-bed", f"Top 10 components streamed from a PLINK fileset: {n:,} x {m:,}",
                False, lambda a: plink_cohort(n, m, 0.01, populations=8, growing=True), runs,
                "korvex's randomized SVD of the standardised genotypes against plink2's PCA of "
                "the relationship matrix (the same components); the ratio is to the faster "
                "plink2 mode")  # fmt: skip


WRITE_BED_KORVEX = """
import sys, numpy as np, korvex
codes = np.load(sys.argv[1])
sites = []
with open(sys.argv[2]) as f:
    for line in f:
        c, _, _, p, a1, a2 = line.split()
        sites.append(korvex.SiteInfo(c, int(p), a1, a2))
ids = [f"s{j}" for j in range(codes.shape[1])]
w = korvex.PlinkStreamWriter(sys.argv[3], ids, None)
for lo in range(0, codes.shape[0], 10_000):
    w.write_chunk(codes[lo:lo + 10_000], sites[lo:lo + 10_000])
w.close()
"""

WRITE_BED_READER = """
import sys, numpy as np
from bed_reader import to_bed
codes = np.load(sys.argv[1])
chrom, bp, a1, a2 = [], [], [], []
with open(sys.argv[2]) as f:
    for line in f:
        c, _, _, p, x, y = line.split()
        chrom.append(c); bp.append(int(p)); a1.append(x); a2.append(y)
ids = [f"s{j}" for j in range(codes.shape[1])]
to_bed(sys.argv[3] + ".bed", codes.T, properties={
    "fid": ids, "iid": ids, "chromosome": chrom, "bp_position": bp,
    "sid": [f"{c}_{p}" for c, p in zip(chrom, bp)], "allele_1": a1, "allele_2": a2},
    count_A1=False, num_threads=int(sys.argv[4]))
"""


def codes_of(cohort: dict) -> dict:
    """The cohort's genotypes as an (m, n) int8 .npy of allele-2 counts, -127 for missing."""
    import numpy as np
    from bench_writers import load_codes

    prefix = cohort["prefix"]
    path = prefix + ".codes.npy"
    if not os.path.exists(path) or os.path.getmtime(path) < os.path.getmtime(prefix + ".bed"):
        np.save(path, load_codes(prefix, cohort["n"], cohort["m"]))
    return dict(cohort, codes=path)


def write_bed_case(n: int, m: int) -> Case:
    def runs(a):
        return [
            Run("korvex", "PlinkStreamWriter, chunks of 10,000", lambda d, o: python_cmd(
                WRITE_BED_KORVEX, d["codes"], d["prefix"] + ".bim", os.path.join(o, "k")),
                korvex=True),
            Run("bed-reader", f"to_bed, {a.threads} threads", lambda d, o: python_cmd(
                WRITE_BED_READER, d["codes"], d["prefix"] + ".bim", os.path.join(o, "b"),
                a.threads), modules=("bed_reader",)),
        ]  # fmt: skip

    return Case("write-bed", f"Writing int8 codes as a PLINK fileset: {n:,} x {m:,}", False,
                lambda a: codes_of(plink_cohort(n, m, 0.01)), runs,
                "both load the codes from a .npy and the variants from the .bim in the timed "
                "command")  # fmt: skip


def all_cases() -> list:
    return [
        glm_case(2000, 100_000, 0.0, True),
        glm_case(2000, 100_000, 0.015, True),
        glm_case(10_000, 200_000, 0.0, False),
        glm_case(10_000, 200_000, 0.015, False),
        gwas_pcs_case(2000, 100_000),
        traits_case(2000, 100_000, True),
        traits_case(2000, 100_000, False),
        pca_case(2000, 100_000, True),
        pca_case(5000, 50_000, False),
        svd_bed_case(2000, 100_000),
        read_plink_case(2000, 100_000),
        read_vcf_case(2000, 100_000),
        convert_case(2000, 100_000, True, True),
        convert_case(2000, 100_000, False, False),
        merge_case(2000, 100_000),
        convert_plink_case(2000, 100_000),
        merge_plink_case(2000, 100_000),
        write_bed_case(2000, 100_000),
        lmm_case(1000, 10_000, True),
        lmm_case(6000, 20_000, False),
        dosage_case(2000, 100_000),
        bgen_case(2000, 100_000),
        svd_case(20_000, 2000),
        openblas_env_case(2000, 100_000),
    ]


# ---- the run and the table ---------------------------------------------------------------------


def fmt_seconds(s: float) -> str:
    return f"{s:.2f}" if s < 100 else f"{s:.0f}"


def run_case(case: Case, args) -> list:
    """Rows of the table for one case: (label, tool, wall, cpu, rss, ratio text)."""
    data = case.data(args)
    runs = [r for r in case.runs(args) if r is not None]
    if not runs:
        return []
    missing = [r.label for r in runs if not r.installed(data)]
    runs = [r for r in runs if r.installed(data)]
    samples = {i: [] for i in range(len(runs))}
    env = base_env(args.threads)
    for round_ in range(args.repeat):
        for i, r in enumerate(runs):
            with tempfile.TemporaryDirectory(dir=args.scratch) as out:
                s = measure(r.cmd(data, out), dict(env, **r.extra_env), out)
                if r.stage is not None:
                    s.stage = r.stage[1](out)
            samples[i].append(s)
            stage = "" if s.stage is None else f", {r.stage[0]} {s.stage:.2f} s"
            print(f"  {case.name} round {round_ + 1}: {r.label}: {s.wall:.2f} s wall, "
                  f"{s.cpu:.2f} s CPU, {s.rss_mib:.0f} MiB{stage}", flush=True)  # fmt: skip
    med = {
        i: Sample(
            *(statistics.median(getattr(x, f) for x in v) for f in ("wall", "cpu", "rss_mib"))
        )
        for i, v in samples.items()
    }
    peers = [i for i, r in enumerate(runs) if not r.korvex and r.compared]
    best_peer = min(peers, key=lambda i: med[i].wall) if peers else None
    rows = []
    for i, r in enumerate(runs):
        ratio = ""
        if r.korvex and r.compared and best_peer is not None:
            ratio = f"**{med[i].wall / med[best_peer].wall:.2f}x** {runs[best_peer].tool}"
        rows.append((r.tool, r.label, med[i], ratio))
        if r.stage is not None:
            # The stage's own wall time against the fastest peer's whole command.
            stage = statistics.median(x.stage for x in samples[i])
            ratio = ""
            if r.compared and best_peer is not None:
                ratio = (f"**{stage / med[best_peer].wall:.2f}x** {runs[best_peer].tool} "
                         "(whole command)")  # fmt: skip
            rows.append((r.tool, f"{r.label}: {r.stage[0]}", Sample(stage, None, None), ratio))
    for label in missing:
        rows.append(("-", f"{label}: not installed", None, ""))
    return rows


def markdown(results: list, args, seconds: float) -> str:
    lines = [
        f"Thread budget {args.threads} for every tool (BLAS threads included; OPENBLAS_CORETYPE "
        f"and OPENBLAS_L2_SIZE unset); medians of {args.repeat} interleaved rounds; CPU = user + "
        f"system time; ratio = korvex's wall time / the fastest peer's. "
        f"{platform.node()}, {os.cpu_count()} CPUs, {time.strftime('%Y-%m-%d')}; "
        f"the run took {seconds / 60:.0f} min.",
        "",
        "| case | tool | command | wall s | CPU s | peak RSS MiB | korvex / peer |",
        "|---|---|---|---:|---:|---:|---|",
    ]
    for case, rows in results:
        for k, (who, label, s, ratio) in enumerate(rows):
            name = case.title if k == 0 else ""
            if s is None:
                lines.append(f"| {name} | {who} | {label} | | | | |")
                continue
            cpu = "" if s.cpu is None else fmt_seconds(s.cpu)
            rss = "" if s.rss_mib is None else f"{s.rss_mib:.0f}"
            lines.append(
                f"| {name} | {who} | {label} | {fmt_seconds(s.wall)} | {cpu} | {rss} | {ratio} |"
            )
    notes = [f"- {case.title}: {case.note}" for case, rows in results if case.note and rows]
    return "\n".join(lines + ([""] + notes if notes else [])) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="only the cases marked quick")
    ap.add_argument("--only", help="comma-separated case names (see --list)")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--out", default=os.path.join(HERE, "results.md"))
    ap.add_argument("--scratch", default=None, help="folder for the commands' outputs")
    ap.add_argument("--list", action="store_true")
    args = ap.parse_args()
    cases = all_cases()
    if args.list:
        for c in cases:
            print(f"{c.name:16} {'quick ' if c.quick else '      '}{c.title}")
        return
    if args.only:
        names = args.only.split(",")
        unknown = set(names) - {c.name for c in cases}
        if unknown:
            sys.exit(f"unknown cases: {', '.join(sorted(unknown))} (see --list)")
        cases = [c for c in cases if c.name in names]
    elif args.quick:
        cases = [c for c in cases if c.quick]
    t = time.perf_counter()
    results = []
    for case in cases:
        print(f"{case.name}: {case.title}", flush=True)
        results.append((case, run_case(case, args)))
    table = markdown(results, args, time.perf_counter() - t)
    print()
    print(table)
    with open(args.out, "w") as f:
        f.write(table)
    print(f"written to {args.out}")


if __name__ == "__main__":
    main()
