#!/usr/bin/env python3
"""Whole-genome regression (korvex-gwas --wgr) against BOLT-LMM, and its calibration and power
against the exact mixed model (korvex-gwas --lmm and GEMMA), least squares with 10 principal
components and BOLT-LMM, quantitative and case/control.

    .venv/bin/python bench/bench_wgr.py speed [--samples 10000,25000,50000] [--variants 200000]
        [--traits 10] [--traits-only] [--deadline 19:40] [--no-bolt] [--korvex-flags="--pcs 10"]
        [--bolt-limit SECONDS|2.2x]
    .venv/bin/python bench/bench_wgr.py calibration [--samples 5000] [--variants 20000]
        [--only WORDS] [--no-gemma] [--no-bolt]

Data: korvex_gwas.simulate.simulate_related_cohort, a PLINK fileset with two populations
(Fst 0.05, their trait means apart), 40% of the samples in pedigrees of siblings and first
cousins, 0.2% missing calls, planted causal variants (heritability 0.5) and covariates AGE and
SEX. It is written once to bench/data/wgr/ and reused while its parameters are the same.

`speed`: korvex-gwas --wgr (step 1 and step 2 in one command, writing the table and the .loco
file, no plots or report) and BOLT-LMM v2.4 (the Debian package bolt-lmm, installed by apt-get
when missing) on the same fileset, phenotype and covariates, both on --threads threads with BLAS
on the same number of threads; each runs in its own process, timed from start to end, with the
peak resident memory of that process. --samples takes a list (the growth series, e.g.
10000,25000,50000); --traits 10 also times one korvex-gwas run of 10 quantitative traits (QT plus
independent noise of 10 levels) against 10 BOLT-LMM runs (it takes one phenotype per run: its
one-trait time times 10, printed as such). --deadline HH:MM (UTC) stops a run still going then
and starts none after it; what was not measured is printed as such.
--bolt-limit SECONDS (or Fx: F times korvex's time in the same row) stops BOLT-LMM then (its whole
process group) and prints its time as a lower bound ("> LIMIT") and the ratio as an upper bound
("< korvex/LIMIT"): an honest figure when the limit is at least twice korvex's time. With --pcs in
--korvex-flags, BOLT-LMM gets the same covariates: AGE, SEX and korvex's components (from its
PREFIX.eigenvec, as quantitative covariates).
BOLT-LMM runs `--lmmInfOnly --LDscoresUseChip` (its infinitesimal model, the one whose
P_BOLT_LMM_INF the calibration compares and the model a ridge regression matches; the default
`--lmm` also fits the non-infinitesimal mixture by 5-fold cross-validation of variational Bayes
with up to 250 iterations per fold: on these cohorts without linkage it creeps, 3.3 s per
iteration at 5,000 samples on one thread with the likelihood still moving after 29 iterations,
which is why an earlier `--lmm` run had not finished 5,000 x 20,000 after an hour).

`calibration`: on a cohort with 100 causal variants, the genomic inflation (lambda_GC) over the
non-causal variants and the mean chi-square over the causal ones, for --wgr, --wgr --pcs 10, the
exact mixed model (--lmm, REML per variant), the exact mixed model leaving each chromosome out
of the kinship of its tests (--lmm loco: the reference the acceptance comparisons of --wgr use,
as it has no proximal contamination), --glm --pcs 10, the case/control trait CC (same
liability, 20% cases) under --wgr, --wgr --pcs 10 and --glm --pcs 10, GEMMA (-gk 1 then -lmm 1,
the exact mixed model of another tool, and the same with the relationship matrix of every
chromosome but 1, whose variants are tested) and BOLT-LMM-inf. It then prints the comparisons the
acceptance criteria name. The simulator draws variants without linkage, so every non-causal
variant is null. GEMMA drops variants with MAF < 0.01 (its default).

Figures are printed, not asserted; the machine's load at the time is printed with them.

Calibration measured on a loaded machine (load average 2.6 at the start, 3 to 10 during the
run, other engineers' builds and tests), 2 threads, 2026-12-14, with --wgr taking 10 principal
components of its own, with

    .venv/bin/python bench/bench_wgr.py calibration

    method                 lambda_GC null  mean chi2 causal   time s  peak MiB
    wgr                             1.005             26.26     27.6       376
    wgr + 10 PCs                    1.005             26.26     24.7       375
    lmm (exact, REML)               0.916             24.15    140.7       841
    lmm LOCO (exact, REML)          1.032             26.57    822.4      2848
    glm + 10 PCs                    1.079             25.65      2.6        79
    CC: wgr                         0.997             12.80     43.6       376
    CC: wgr + 10 PCs                0.997             12.80     42.5       377
    CC: glm + 10 PCs                1.039             12.82     12.8       128
    GEMMA -lmm 1                    0.916             23.96    274.1      1946
    GEMMA LOCO chr 1                1.057             22.89     60.1      1269
    BOLT-LMM-inf                    0.988             25.74    321.9        58
    chromosome 1 only: wgr 1.039 / 22.21, lmm LOCO 1.057 / 23.00, GEMMA LOCO 1.057 / 22.89,
    glm + 10 PCs 1.113 / 20.61, BOLT-LMM-inf 0.999 / 22.81
--wgr against --lmm loco: lambda_GC -0.027 (target within 0.03), mean chi-square at the causal
variants 0.989 of it (target within 5%); against --glm --pcs 10: 26.26 vs 25.65 (target at
least): all met. Case/control: 12.80 against 12.82 for --glm --pcs 10 (a tie, not met). The same
cohort with the LOCO offset alone (the version before the components): lambda_GC 0.955, 25.33.

With --wgr's 10 components (the current version), on the quiet machine (load average 2.1 during
korvex's run, 3.0 during BOLT-LMM's: the benchmark's own threads), 2026-12-14 07:05, with

    .venv/bin/python bench/bench_wgr.py speed --samples 50000 --variants 200000 --bolt-limit 2.2x

    n        method                        time s  peak MiB  lambda_GC  chi2 causal
    50,000   korvex-gwas --wgr              786.5      1814      0.979       26.02
    50,000   BOLT-LMM --lmmInfOnly        > 1730  (stopped at 2.2 x korvex's time)
Stages of the korvex run: components 114.2 s, step 1 610.8 s, step 2 59.7 s. Ratio < 0.45.

Measured on a loaded machine (2 shared cores, load average 5.5 to 9 from other engineers' work
during every run, so all times are upper bounds; korvex and BOLT-LMM ran back to back under the
same load), 200,000 variants over 10 chromosomes, 1,000 causal, 2 threads, after the LOCO
predictions were refitted per left-out chromosome (2026-12-14), with

    .venv/bin/python bench/bench_wgr.py speed --samples 50000 --variants 200000 \
        --bolt-limit 2.2x --traits 10 --deadline 04:45

    n        method                        time s  peak MiB  lambda_GC  chi2 causal
    50,000   korvex-gwas --wgr              693.9      1751      0.967       25.07
    50,000   BOLT-LMM --lmmInfOnly        > 1527  (stopped at 2.2 x korvex's time)
    50,000   korvex-gwas --wgr, 10 traits  1251.4      2329
Ratio at 50,000: korvex-gwas --wgr / BOLT-LMM-inf < 0.45 (693.9 s against more than 1,527 s:
BOLT-LMM was then still estimating its variance parameters, the second of its REML search
points, at about 180 s per conjugate-gradient iteration, before its association pass); 10 traits
take 1.80 times one trait (1,251 s, of which step 1 1,016 s and step 2 233 s; peak 2.27 GiB).
The one-trait run's step 1 took 637.7 s and its step 2 55.2 s. Calibration at
50,000 without components: lambda_GC 0.967 (5.139 before the refit), against 1.043 for
BOLT-LMM-inf at 10,000 samples (the largest size where it finished here).

Growth after the refit, the same version (before the principal components of --wgr): 25,000
samples measured under a load average rising from 1.7 to 4.5 (2026-12-14 05:44, korvex only),
10,000 from the run of 04:32 (loaded; its peak memory was not kept), with

    .venv/bin/python bench/bench_wgr.py speed --samples 25000 --variants 200000 --no-bolt

    n        method                        time s  peak MiB  lambda_GC  chi2 causal
    10,000   korvex-gwas --wgr              262                  0.960        5.30
    25,000   korvex-gwas --wgr              302.1       931      0.949       12.88
    50,000   korvex-gwas --wgr              693.9      1751      0.967       25.07
From 10,000 to 50,000 samples the time grows 2.65x for 5x the samples (1.15x from 10,000 to
25,000; 2.3x from 25,000 to 50,000 for 2x, but the 50,000 run had a load average of 5.5 to 9
against 1.7 to 4.5 for the 25,000 one); step 1 took 281.8 s and step 2 18.2 s at 25,000. Level
0's five eigendecompositions per block do not depend on n. Peak memory grows about linearly. The
lambda_GC below 1 is the deflation the principal components of --wgr now remove (see
`calibration`). The principal components --wgr now computes add one single-threaded streamed
SVD of the .bed: 14.8 s at 10,000 x 200,000 and 90.3 s at 50,000 x 200,000 (korvex_gwas.wgr.
wgr_components timed alone, load average about 5), 6% and 13% of the times above.

Before the refit (previous session, load average 5.5 to 8), with

    .venv/bin/python bench/bench_wgr.py speed --samples 10000 --variants 200000 --traits 10
    .venv/bin/python bench/bench_wgr.py speed --samples 10000 --variants 200000 --no-bolt \
        --korvex-flags="--pcs 10"
    .venv/bin/python bench/bench_wgr.py speed --samples 50000,25000 --variants 200000 --no-bolt

    n        method                        time s  peak MiB  lambda_GC  chi2 causal
    10,000   korvex-gwas --wgr              426.8       514      3.187        9.18
    10,000   korvex-gwas --wgr --pcs 10     418.1       541      0.994        5.51
    10,000   BOLT-LMM --lmmInfOnly         2082.2       651      1.043        5.95
    10,000   korvex-gwas --wgr, 10 traits   489.3       694
    25,000   korvex-gwas --wgr              809.0       929      7.512       21.22
    50,000   korvex-gwas --wgr              805.7      1708      5.139       33.76
The lambda_GC and causal chi-square of plain --wgr in that table are those of the LOCO
predictions split from one level-1 fit (population structure only partly absorbed, and the
causal statistics inflated with the null ones); --wgr --pcs 10 and the times are unaffected by
the refit, which adds seconds to level 1. Not measured: BOLT-LMM at 25,000 samples, the
10-trait run at 25,000, and --wgr --pcs 10 at 25,000 and 50,000. The 25,000 run shared the
machine with a rebuild of the project as well, hence its time equal to that at 50,000: the
three points grow far less than linearly in n (427, 809, 806 s; 694 s at 50,000 this session),
the peak memory about linearly (0.50, 0.91, 1.67 GiB; under 8 GiB at 50,000 by a wide margin).
Ratios at 10,000: --wgr / BOLT-LMM-inf 0.20, --wgr --pcs 10 / BOLT-LMM-inf 0.20 (at similar
calibration and power: lambda_GC 0.994 against 1.043, mean chi-square at the causal variants
5.51 against 5.95); 10 traits in one run take 1.15 times one trait. Step 1's time is level 0:
per block of 1,000 variants five eigendecompositions of 1,000 x 1,000 (which do not depend on n)
and the fold Gram matrices (linear in n); step 2 took 6.5 s at 10,000 samples.
The simulator wrote the cohorts in 25 s (10,000 samples), 66 s (25,000) and 109 s (50,000), under
a load average of about 4.
"""

import argparse
import glob
import gzip
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data", "wgr")
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))


def blas_env(threads):
    env = dict(os.environ)
    for name in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        env.pop(name, None)
    env["OPENBLAS_NUM_THREADS"] = env["OMP_NUM_THREADS"] = str(threads)
    return env


def ensure_bolt():
    if shutil.which("bolt"):
        return
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    if subprocess.run(["apt-get", "install", "-y", "-qq", "bolt-lmm"], env=env).returncode != 0:
        subprocess.run(["apt-get", "update", "-qq"], env=env, check=True)
        subprocess.run(["apt-get", "install", "-y", "-qq", "bolt-lmm"], env=env, check=True)


def korvex_script():
    script = os.path.join(os.path.dirname(sys.executable), "korvex-gwas")
    if not os.path.exists(script):
        sys.exit(f"{script} not found: run ./dev build first")
    return script


def cohort(n, m, n_causal, seed=1):
    """The simulated cohort of these parameters, written once (a stamp file records them)."""
    from korvex_gwas.simulate import simulate_related_cohort

    os.makedirs(DATA, exist_ok=True)
    prefix = os.path.join(DATA, f"c{n}x{m}")
    stamp = prefix + ".stamp.json"
    params = {"n": n, "m": m, "causal": n_causal, "seed": seed, "format": 2}
    if os.path.exists(stamp):
        with open(stamp) as f:
            saved = json.load(f)
        if saved.get("params") == params:
            return prefix, np.array(saved["causal"])
    # Files of an earlier cohort under this name may be hard links shared with other copies of
    # the data: unlink them so the new cohort gets files of its own instead of writing through.
    suffixes = [".bed", ".bim", ".fam", ".pheno", ".covar", ".bolt.pheno", ".bolt.covar"]
    traits = glob.glob(glob.escape(prefix) + ".t*.pheno")  # traits_file's tables of the old one
    for path in [prefix + suffix for suffix in suffixes] + traits + [stamp]:
        if os.path.exists(path):
            os.unlink(path)
    t = time.perf_counter()
    c = simulate_related_cohort(
        prefix, n, m, n_chrom=10, n_causal=n_causal, seed=seed, keep_genotypes=False
    )
    # BOLT-LMM wants a header line "FID IID ..." without the '#'.
    for src, dst in (
        (c.pheno_path, prefix + ".bolt.pheno"),
        (c.covar_path, prefix + ".bolt.covar"),
    ):
        with open(src) as f, open(dst, "w") as g:
            g.write(f.readline().lstrip("#"))
            g.writelines(f)
    with open(stamp, "w") as f:
        json.dump({"params": params, "causal": c.causal.tolist()}, f)
    print(f"cohort {prefix}: {n} samples x {m} variants in {time.perf_counter() - t:.0f} s")
    return prefix, c.causal


DEADLINE = None  # time.time() after which no run starts and a running one is stopped


class Unfinished(Exception):
    """A run stopped at the deadline."""


class Stopped(Exception):
    """A run stopped at its time limit (--bolt-limit): `limit` seconds, a lower bound."""

    def __init__(self, limit):
        super().__init__(f"stopped at {limit:.0f} s")
        self.limit = limit


def timed(cmd, env, log=None, limit=None):
    """(wall seconds, peak RSS MiB of the command's process); its output goes to `log`. The
    command runs in a session of its own, so that stopping it (at the deadline, or after `limit`
    seconds: Stopped) stops the whole process group it started, not only /usr/bin/time."""
    timeout = None
    if DEADLINE is not None:
        timeout = DEADLINE - time.time()
        if timeout <= 0:
            raise Unfinished(cmd[0])
    by_limit = limit is not None and (timeout is None or limit < timeout)
    if by_limit:
        timeout = limit
    t = time.perf_counter()
    proc = subprocess.Popen(
        ["/usr/bin/time", "-f", "%M", *cmd],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        if log is not None:
            with open(log, "w") as f:
                f.write(out + err)
        if by_limit:
            raise Stopped(limit) from None
        raise Unfinished(cmd[0]) from None
    wall = time.perf_counter() - t
    if proc.returncode != 0:
        sys.exit(f"{cmd[0]} failed:\n{out[-2000:]}\n{err[-2000:]}")
    if log is not None:
        with open(log, "w") as f:
            f.write(out + err)
    rss = int(err.strip().splitlines()[-1]) / 1024
    return wall, rss


def run_korvex(prefix, out, threads, model_flags, pheno="QT"):
    cmd = [korvex_script(), "--bfile", prefix, "--pheno", prefix + ".pheno"]
    cmd += ["--pheno-name", pheno, "--covar", prefix + ".covar", *model_flags]
    cmd += ["--threads", str(threads), "--no-plots", "--no-report", "--quiet", "--out", out]
    return timed(cmd, blas_env(threads))


def run_bolt(prefix, out, threads, pheno="QT", flags=("--lmm",), limit=None, covar=None):
    """BOLT-LMM on the cohort. `covar`: (file, quantitative covariate names) to use instead of
    the cohort's AGE (SEX stays the categorical covariate), e.g. AGE and korvex's components."""
    covar_file, qcovars = covar or (prefix + ".bolt.covar", ["AGE"])
    cmd = ["bolt", "--bfile", prefix, "--phenoFile", prefix + ".bolt.pheno"]
    cmd += ["--phenoCol", pheno, "--covarFile", covar_file]
    for name in qcovars:
        cmd += ["--qCovarCol", name]
    cmd += ["--covarCol", "SEX", *flags, "--LDscoresUseChip"]
    cmd += ["--numThreads", str(threads), "--statsFile", out + ".stats", "--verboseStats"]
    cmd += ["--maxMissingPerSnp", "1", "--maxMissingPerIndiv", "1"]
    return timed(cmd, blas_env(threads), out + ".log", limit)


def bolt_covar_with_pcs(prefix, eigenvec, out):
    """A BOLT-LMM covariate table: the cohort's AGE and SEX and the components of a korvex-gwas
    PREFIX.eigenvec (matched by IID). Returns (path, quantitative covariate names)."""
    with open(eigenvec) as f:
        head = f.readline().lstrip("#").split()
        i_iid = head.index("IID")
        pcs = [h for h in head if h.startswith("PC")]
        cols = [head.index(h) for h in pcs]
        vecs = {row[i_iid]: [row[j] for j in cols] for row in (line.split() for line in f)}
    with open(prefix + ".bolt.covar") as f, open(out, "w") as g:
        g.write(" ".join(f.readline().split() + pcs) + "\n")
        for line in f:
            row = line.split()
            g.write(" ".join(row + vecs[row[1]]) + "\n")
    return out, ["AGE", *pcs]


def korvex_chi2(path):
    """{ID: chi-square} of a korvex-gwas table (from P, one degree of freedom)."""
    from scipy.stats import chi2

    ids, ps = [], []
    with open(path) as f:
        head = f.readline().rstrip("\n").split("\t")
        i_id, i_p = head.index("ID"), head.index("P")
        for line in f:
            row = line.rstrip("\n").split("\t")
            if row[i_p] != "NA":
                ids.append(row[i_id])
                ps.append(float(row[i_p]))
    return dict(zip(ids, chi2.isf(np.array(ps), 1)))


def bolt_chi2(path):
    opener = gzip.open if path.endswith(".gz") else open
    out = {}
    with opener(path, "rt") as f:
        head = f.readline().split()
        i_id, i_c = head.index("SNP"), head.index("CHISQ_BOLT_LMM_INF")
        for line in f:
            row = line.split()
            try:
                out[row[i_id]] = float(row[i_c])
            except ValueError:
                pass
    return out


def load():
    try:
        return os.getloadavg()[0]
    except OSError:
        return float("nan")


def traits_file(prefix, count):
    """prefix.tN.pheno (and its BOLT-LMM copy): QT plus independent normal noise of increasing
    size, as traits T1..TN."""
    path = f"{prefix}.t{count}.pheno"
    if os.path.exists(path):
        return path
    rng = np.random.default_rng(count)
    with open(prefix + ".pheno") as f:
        f.readline()
        rows = [line.split() for line in f]
    qt = np.array([float(r[2]) for r in rows])
    noise = rng.standard_normal((count, len(qt)))
    values = qt[None, :] + (0.2 + 0.1 * np.arange(count))[:, None] * noise
    head = "FID IID " + " ".join(f"T{k + 1}" for k in range(count))
    for dst, lead in ((path, "#"), (f"{prefix}.t{count}.bolt.pheno", "")):
        with open(dst, "w") as f:
            f.write(lead + head + "\n")
            for i, r in enumerate(rows):
                f.write(f"{r[0]} {r[1]} " + " ".join(f"{v:.6f}" for v in values[:, i]) + "\n")
    return path


def speed(args):
    if not args.no_bolt:
        ensure_bolt()
    sizes = [int(v) for v in str(args.samples).split(",")]
    print(
        f"{args.variants} variants, {args.threads} threads, n = {sizes}, load {load():.1f} on "
        f"{os.cpu_count()} CPUs"
    )
    rows = []
    for n in sizes:
        try:
            prefix, causal = cohort(n, args.variants, 1000)
        except Unfinished:
            print(f"n = {n}: no data (deadline)")
            continue
        flags = ["--wgr", *args.korvex_flags.split()]
        tag = "".join(ch for ch in args.korvex_flags if ch.isalnum())
        work = os.path.join(DATA, f"speed{n}x{args.variants}" + (f"_{tag}" if tag else ""))
        os.makedirs(work, exist_ok=True)
        row = {"n": n}
        try:
            causal_ids = {f"rs{i + 1}" for i in causal.tolist()}
            if not args.traits_only:
                row["korvex"] = run_korvex(prefix, os.path.join(work, "k"), args.threads, flags)
                lam, hit = summarise(korvex_chi2(os.path.join(work, "k.gwas.tsv")), causal_ids)
                with open(os.path.join(work, "k.summary.json")) as f:
                    seconds = json.load(f)["seconds"]
                print(f"n = {n}: korvex lambda_GC of the null variants {lam:.3f}, mean chi2 of the "
                      f"causal ones {hit:.2f}")  # fmt: skip
                print(f"n = {n}: korvex-gwas {' '.join(flags)} {row['korvex'][0]:.1f} s, peak "
                      f"{row['korvex'][1]:.0f} MiB (load {load():.1f}); stages: "
                      + ", ".join(f"{k} {v:.1f} s" for k, v in seconds.items()))  # fmt: skip
                if not args.no_bolt:
                    limit = bolt_limit(args.bolt_limit, row["korvex"][0])
                    covar = None
                    eigenvec = os.path.join(work, "k.eigenvec")
                    if "--pcs" in flags and os.path.exists(eigenvec):
                        # The same covariates as korvex: AGE, SEX and korvex's components.
                        covar = bolt_covar_with_pcs(prefix, eigenvec, os.path.join(work, "b.covar"))
                    try:
                        row["bolt"] = run_bolt(
                            prefix, os.path.join(work, "b"), args.threads,
                            flags=["--lmmInfOnly"], limit=limit, covar=covar,
                        )  # fmt: skip
                    except Stopped as exc:
                        row["bolt_stopped"] = exc.limit
                        print(f"n = {n}: bolt --lmmInfOnly > {exc.limit:.0f} s (stopped at the "
                              f"limit; load {load():.1f}); korvex / BOLT-LMM-inf < "
                              f"{row['korvex'][0] / exc.limit:.2f}")  # fmt: skip
                    else:
                        print(f"n = {n}: bolt --lmmInfOnly {row['bolt'][0]:.1f} s, peak "
                              f"{row['bolt'][1]:.0f} MiB (load {load():.1f})")  # fmt: skip
                        lam, hit = summarise(bolt_chi2(os.path.join(work, "b.stats")), causal_ids)
                        print(f"n = {n}: BOLT-LMM-inf lambda_GC of the null variants {lam:.3f}, "
                              f"mean chi2 of the causal ones {hit:.2f}")  # fmt: skip
            if args.traits:
                path = traits_file(prefix, args.traits)
                names = ",".join(f"T{k + 1}" for k in range(args.traits))
                cmd = [korvex_script(), "--bfile", prefix, "--pheno", path, "--pheno-name"]
                cmd += [*names.split(","), "--covar", prefix + ".covar", *flags]
                cmd += ["--threads", str(args.threads), "--no-plots", "--no-report", "--quiet"]
                cmd += ["--out", os.path.join(work, f"k{args.traits}")]
                row["korvex_traits"] = timed(cmd, blas_env(args.threads))
                print(f"n = {n}: korvex-gwas --wgr, {args.traits} traits in one run "
                      f"{row['korvex_traits'][0]:.1f} s, peak {row['korvex_traits'][1]:.0f} MiB")  # fmt: skip
        except Unfinished as exc:
            print(f"n = {n}: {exc} stopped at the deadline; not measured")
        rows.append(row)
    print(f"\n{'n':>7s} {'korvex s':>9s} {'MiB':>6s} {'BOLT-inf s':>11s} {'MiB':>6s} {'ratio':>6s}"
          f" {'korvex ' + str(args.traits or '') + ' traits s':>18s} {'vs 1 trait':>10s}"
          f" {'BOLT x traits s (est.)':>22s}")  # fmt: skip
    for row in rows:
        k, b, kt = row.get("korvex"), row.get("bolt"), row.get("korvex_traits")

        def cell(v, fmt):
            return format(v, fmt) if v is not None else "-"

        stopped = row.get("bolt_stopped")
        b_time = f"> {stopped:.0f} (stopped)" if stopped else cell(b and b[0], "11.1f")
        ratio = (
            f"< {k[0] / stopped:.2f}" if stopped and k else cell(k and b and k[0] / b[0], "6.2f")
        )
        print(
            f"{row['n']:7d} {cell(k and k[0], '9.1f'):>9s} {cell(k and k[1], '6.0f'):>6s} "
            f"{b_time:>11s} {cell(b and b[1], '6.0f'):>6s} "
            f"{ratio:>6s} {cell(kt and kt[0], '18.1f'):>18s} "
            f"{cell(kt and k and kt[0] / k[0], '10.2f'):>10s} "
            f"{cell(b and args.traits and b[0] * args.traits, '22.1f'):>22s}"
        )


def bolt_limit(value, korvex_seconds):
    """--bolt-limit: seconds, or "Fx" for F times korvex's time in the same row; None: none."""
    if not value:
        return None
    if value.endswith("x"):
        return float(value[:-1]) * korvex_seconds
    return float(value)


def gemma_fileset(prefix, trait="QT"):
    """GEMMA reads the phenotype from the .fam and the covariates (with the intercept column)
    from a table of its own: a fileset beside the cohort with the .bed hard-linked."""
    folder = os.path.join(DATA, "gemma")
    os.makedirs(folder, exist_ok=True)
    base = os.path.join(folder, f"{os.path.basename(prefix)}.{trait}")
    if not os.path.exists(base + ".bed"):
        os.link(prefix + ".bed", base + ".bed")
    shutil.copyfile(prefix + ".bim", base + ".bim")
    values, covars = {}, {}
    with open(prefix + ".pheno") as f:
        head = f.readline().lstrip("#").split()
        col = head.index(trait)
        for line in f:
            row = line.split()
            values[row[1]] = row[col]
    with open(prefix + ".covar") as f:
        f.readline()
        for line in f:
            row = line.split()
            covars[row[1]] = row[2:]
    with (
        open(prefix + ".fam") as f,
        open(base + ".fam", "w") as fam,
        open(base + ".cov", "w") as cov,
    ):
        for line in f:
            row = line.split()
            fam.write(" ".join(row[:5] + [values[row[1]]]) + "\n")
            cov.write(" ".join(["1"] + covars[row[1]]) + "\n")
    return base


def run_gemma(prefix, threads, loco=None):
    """GEMMA 0.98: the centred relationship matrix (-gk 1) and the Wald test of the mixed model
    (-lmm 1), timed together. `loco`: a chromosome left out of the matrix, whose variants are
    the only ones tested (filesets split by plink2 beforehand, untimed: GEMMA's own -loco needs
    BIMBAM input). Returns ({ID: chi-square}, wall, peak MiB)."""
    from scipy.stats import chi2

    base = gemma_fileset(prefix)
    folder = os.path.dirname(base)
    kin, test = base, base
    if loco is not None:
        kin, test = f"{base}.not{loco}", f"{base}.chr{loco}"
        for out, flag in ((kin, "--not-chr"), (test, "--chr")):
            subprocess.run(
                ["plink2", "--bfile", base, flag, str(loco), "--make-bed", "--out", out,
                 "--threads", str(threads)],
                check=True, capture_output=True,
            )  # fmt: skip
    env = blas_env(threads)
    name = os.path.basename(kin)
    w1, r1 = timed(["gemma", "-bfile", kin, "-gk", "1", "-o", name, "-outdir", folder], env,
                   os.path.join(folder, name + ".gk.log"))  # fmt: skip
    tag = os.path.basename(test) + ".lmm"
    cmd = ["gemma", "-bfile", test, "-k", os.path.join(folder, name + ".cXX.txt")]
    cmd += ["-c", base + ".cov", "-lmm", "1", "-o", tag, "-outdir", folder]
    w2, r2 = timed(cmd, env, os.path.join(folder, tag + ".log"))
    out = {}
    with open(os.path.join(folder, tag + ".assoc.txt")) as f:
        head = f.readline().split()
        i_id, i_p = head.index("rs"), head.index("p_wald")
        for line in f:
            row = line.split()
            out[row[i_id]] = float(chi2.isf(float(row[i_p]), 1))
    return out, w1 + w2, max(r1, r2)


def summarise(c2, causal_ids):
    """(lambda_GC over the non-causal variants, mean chi-square over the causal ones)."""
    from scipy.stats import chi2

    from korvex_gwas import lambda_gc

    null = np.array([v for k, v in c2.items() if k not in causal_ids])
    hit = np.array([v for k, v in c2.items() if k in causal_ids])
    return lambda_gc(chi2.sf(null, 1)), float(hit.mean()) if len(hit) else float("nan")


def calibration(args):
    prefix, causal = cohort(args.samples, args.variants, 100)
    work = os.path.join(DATA, "calibration")
    os.makedirs(work, exist_ok=True)
    causal_ids = {f"rs{i + 1}" for i in causal.tolist()}
    print(
        f"{args.samples} samples x {args.variants} variants, 100 causal, {args.threads} "
        f"threads, load {load():.1f}"
    )
    runs = {
        "wgr": ("QT", ["--wgr"]),
        "wgr + 10 PCs": ("QT", ["--wgr", "--pcs", "10"]),
        "lmm (exact, REML)": ("QT", ["--lmm"]),
        "lmm LOCO (exact, REML)": ("QT", ["--lmm", "loco"]),
        "glm + 10 PCs": ("QT", ["--pcs", "10"]),
        "CC: wgr": ("CC", ["--wgr"]),
        "CC: wgr + 10 PCs": ("CC", ["--wgr", "--pcs", "10"]),
        "CC: glm + 10 PCs": ("CC", ["--pcs", "10"]),
    }
    if args.only:
        runs = {k: v for k, v in runs.items() if any(o in k for o in args.only.split(","))}
    stats = {}
    for name, (trait, flags) in runs.items():
        slug = "".join(ch if ch.isalnum() else "_" for ch in name.split(" (")[0])
        out = os.path.join(work, "_".join(filter(None, slug.split("_"))))
        wall, rss = run_korvex(prefix, out, args.threads, flags, trait)
        stats[name] = (korvex_chi2(out + ".gwas.tsv"), wall, rss)
    if not args.no_gemma and shutil.which("gemma") and (not args.only or "gemma" in args.only):
        stats["GEMMA -lmm 1"] = run_gemma(prefix, args.threads)
        # The tested variant left out of the relationship matrix (chromosome 1 only).
        stats["GEMMA LOCO chr 1"] = run_gemma(prefix, args.threads, loco=1)
    if not args.no_bolt and shutil.which("bolt") and (not args.only or "bolt" in args.only):
        out = os.path.join(work, "bolt")
        wall, rss = run_bolt(prefix, out, args.threads, flags=["--lmmInfOnly"])
        stats["BOLT-LMM-inf"] = (bolt_chi2(out + ".stats"), wall, rss)
    print(
        f"{'method':22s} {'lambda_GC null':>14s} {'mean chi2 causal':>17s} {'time s':>8s}"
        f" {'peak MiB':>9s}"
    )
    figures = {}
    for name, (c2, wall, rss) in stats.items():
        lam, hit = figures[name] = summarise(c2, causal_ids)
        print(f"{name:22s} {lam:14.3f} {hit:17.2f} {wall:8.1f} {rss:9.0f}")
    if "GEMMA LOCO chr 1" in stats:
        # Chromosome 1's variants under every method: the LOCO mixed model against the others.
        chrom1 = set(stats["GEMMA LOCO chr 1"][0])
        print("chromosome 1 only:")
        for name, (c2, _, _) in stats.items():
            if not name.startswith("CC"):
                lam, hit = figures["chr1 " + name] = summarise(
                    {k: v for k, v in c2.items() if k in chrom1}, causal_ids
                )
                print(f"  {name:20s} {lam:14.3f} {hit:17.2f}")
    checks = [
        ("wgr", "lmm LOCO (exact, REML)"),
        ("wgr + 10 PCs", "lmm LOCO (exact, REML)"),
        ("wgr", "lmm (exact, REML)"),
        ("wgr + 10 PCs", "lmm (exact, REML)"),
        ("chr1 wgr + 10 PCs", "chr1 GEMMA LOCO chr 1"),
        ("chr1 wgr", "chr1 GEMMA LOCO chr 1"),
        ("chr1 lmm LOCO (exact, REML)", "chr1 GEMMA LOCO chr 1"),
    ]
    for mine, ref in checks:
        if mine in figures and ref in figures:
            (lam, hit), (lam_r, hit_r) = figures[mine], figures[ref]
            ok = abs(lam - lam_r) <= 0.03 and abs(hit / hit_r - 1.0) <= 0.05
            print(
                f"{mine} vs {ref}: lambda difference {lam - lam_r:+.3f} (target within 0.03), "
                f"mean chi2 causal ratio {hit / hit_r:.3f} (target within 5%)"
                + (": met" if ok else ": not met")
            )
    for mine, ref in (("wgr", "glm + 10 PCs"), ("wgr + 10 PCs", "glm + 10 PCs"),
                      ("CC: wgr + 10 PCs", "CC: glm + 10 PCs")):  # fmt: skip
        if mine in figures and ref in figures:
            print(
                f"{mine} vs {ref}: mean chi2 causal {figures[mine][1]:.2f} vs "
                f"{figures[ref][1]:.2f} (target: at least)"
                + (": met" if figures[mine][1] >= figures[ref][1] else ": not met")
            )


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("mode", choices=["speed", "calibration"])
    ap.add_argument("--samples", help="samples (speed: a comma-separated list)")
    ap.add_argument("--traits", type=int, default=0, help="speed: also time this many traits")
    ap.add_argument("--deadline", help="HH:MM (UTC): start no run after it, stop one at it")
    ap.add_argument("--variants", type=int)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--no-bolt", action="store_true", help="skip BOLT-LMM")
    ap.add_argument(
        "--bolt-limit",
        help="speed: stop BOLT-LMM after this many seconds, or after F times korvex's time "
        'with "Fx" (its time is then printed as a lower bound)',
    )
    ap.add_argument(
        "--traits-only", action="store_true", help="speed: time only the run of --traits traits"
    )
    ap.add_argument(
        "--korvex-flags", default="", help='speed: more korvex-gwas flags, e.g. "--pcs 10"'
    )
    ap.add_argument("--no-gemma", action="store_true", help="calibration: skip GEMMA")
    ap.add_argument("--only", help="calibration: run the methods whose names hold these words")
    args = ap.parse_args()
    if args.deadline:
        global DEADLINE
        import datetime

        now = datetime.datetime.now(datetime.timezone.utc)
        hour, minute = (int(v) for v in args.deadline.split(":"))
        end = now.replace(hour=hour, minute=minute, second=0, microsecond=0)
        DEADLINE = time.time() + (end - now).total_seconds()
    if args.mode == "speed":
        args.samples = args.samples or "10000,25000,50000"
        args.variants = args.variants or 200_000
        speed(args)
    else:
        args.samples = int(args.samples or 5_000)
        args.variants = args.variants or 20_000
        calibration(args)


if __name__ == "__main__":
    main()
