"""The GWAS pipeline end to end: korvex-gwas --glm --pcs 10 against plink2 --pca approx 10
followed by plink2 --glm with those components, both with 2 threads.

    .venv/bin/python bench/bench_gwas.py [--samples 2000] [--variants 100000] [--repeat 3]

Data: bench/plink_data.py's fileset (0.1% missing calls), a phenotype and 3 covariates. korvex-gwas
runs as the command a researcher types (its own process: start-up, reading the tables, PCA,
scan, table, plots and summary); its summary gives the time of each stage. plink2 runs its two
commands; merging its eigenvectors into the covariate file between them is not timed. The best
of --repeat runs of each tool is shown. The script also compares the two on the variants without
missing calls; both tools' components are approximations that differ between them, so it prints
a correlation rather than asserting equality.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
K = 10
N_COVARIATES = 3
sys.path.insert(0, HERE)

from bench_glm import ensure_plink2  # noqa: E402
from plink_data import make_fileset, write_pheno_covar  # noqa: E402


def make_data(prefix, n_samples, n_variants):
    t = time.perf_counter()
    make_fileset(prefix, n_samples, n_variants, missing_rate=0.001, seed=0)  # kept when current
    print(f"fileset {prefix}.bed/.bim/.fam ready in {time.perf_counter() - t:.1f} s")
    write_pheno_covar(prefix, 1, N_COVARIATES)


def korvex_script():
    script = os.path.join(os.path.dirname(sys.executable), "korvex-gwas")
    if not os.path.exists(script):
        sys.exit(f"{script} not found: run ./dev build first")
    return script


def timed(cmd):
    """Runs a command; returns (wall seconds, CPU seconds of the child, user + system)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    subprocess.run(cmd, check=True, capture_output=True)
    wall = time.perf_counter() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def run_korvex(prefix, threads):
    out = os.path.join(DATA, "gwas_korvex", "r")
    cmd = [
        korvex_script(),
        "--bfile",
        prefix,
        "--pheno",
        prefix + ".pheno",
        "--covar",
        prefix + ".covar",
        "--glm",
        "--pcs",
        str(K),
        "--threads",
        str(threads),
        "--out",
        out,
        "--quiet",
    ]
    wall, cpu = timed(cmd)
    with open(out + ".summary.json") as f:
        stages = json.load(f)["seconds"]
    return wall, cpu, stages, out


def run_plink2(plink2, prefix, threads):
    out = os.path.join(DATA, "gwas_plink2")
    pca = timed(
        [
            plink2,
            "--bfile",
            prefix,
            "--pca",
            "approx",
            str(K),
            "--threads",
            str(threads),
            "--out",
            out + "_pca",
        ]
    )
    # Covariates and components in one file (not timed).
    with open(out + "_pca.eigenvec") as f:
        f.readline()
        pcs = {line.split()[1]: line.split()[2:] for line in f}
    with open(prefix + ".covar") as f, open(out + ".covar", "w") as g:
        g.write(f.readline().rstrip("\n") + "\t" + "\t".join(f"PC{i + 1}" for i in range(K)) + "\n")
        for line in f:
            g.write(line.rstrip("\n") + "\t" + "\t".join(pcs[line.split()[1]]) + "\n")
    glm = timed(
        [
            plink2,
            "--bfile",
            prefix,
            "--pheno",
            prefix + ".pheno",
            "--covar",
            out + ".covar",
            "--covar-variance-standardize",
            "--glm",
            "hide-covar",
            "--threads",
            str(threads),
            "--out",
            out,
        ]
    )
    return pca, glm, out + ".PHENO1.glm.linear"


def compare(korvex_table, plink_table):
    def load(path, names):
        with open(path) as f:
            header = f.readline().lstrip("#").split()
            rows = [line.split() for line in f]
        col = [header.index(n) for n in names]
        return {r[col[0]]: [r[c] for c in col[1:]] for r in rows}

    k = load(korvex_table, ["ID", "A1", "OBS_CT", "BETA", "P"])
    p = load(plink_table, ["ID", "A1", "OBS_CT", "BETA", "P"])
    n = max(int(v[1]) for v in k.values())
    rows = [(k[i], p[i]) for i in k if int(k[i][1]) == n and p[i][2] != "NA"]
    sign = np.array([1.0 if a[0] == b[0] else -1.0 for a, b in rows])
    kb = np.array([float(a[2]) for a, _ in rows]) * sign
    pb = np.array([float(b[2]) for _, b in rows])
    kp = np.array([float(a[3]) for a, _ in rows])
    pp = np.array([float(b[3]) for _, b in rows])
    print(
        f"agreement on {len(rows)} variants without missing calls: beta correlation "
        f"{np.corrcoef(kb, pb)[0, 1]:.6f}, median |log10 p ratio| "
        f"{np.median(np.abs(np.log10(kp / pp))):.2e}"
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--variants", type=int, default=100_000)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    os.makedirs(DATA, exist_ok=True)
    prefix = os.path.join(DATA, f"gwas_{args.samples}x{args.variants}")
    make_data(prefix, args.samples, args.variants)
    print(f"load average before the runs: {os.getloadavg()[0]:.2f}")

    runs = [run_korvex(prefix, args.threads) for _ in range(args.repeat)]
    wall, cpu, stages, out = min(runs, key=lambda r: r[0])
    print(f"\nkorvex-gwas --glm --pcs {K} --threads {args.threads} (best of {args.repeat}):")
    print(f"  {'process, end to end':<28} {wall:8.3f} s   (CPU {cpu:.3f} s)")
    for name, seconds in stages.items():
        print(f"  {'  ' + name:<28} {seconds:8.3f} s")
    print(f"  {'  start-up and imports':<28} {wall - stages['total']:8.3f} s")

    plink2 = ensure_plink2()
    if plink2 is None:
        print("plink2 not available: comparison skipped")
        return
    runs = [run_plink2(plink2, prefix, args.threads) for _ in range(args.repeat)]
    pca, glm, table = min(runs, key=lambda r: r[0][0] + r[1][0])
    print(f"\nplink2 (best of {args.repeat}):")
    print(f"  {'--pca approx ' + str(K):<28} {pca[0]:8.3f} s   (CPU {pca[1]:.3f} s)")
    print(f"  {'--glm with the PCs':<28} {glm[0]:8.3f} s   (CPU {glm[1]:.3f} s)")
    print(f"  {'total':<28} {pca[0] + glm[0]:8.3f} s   (CPU {pca[1] + glm[1]:.3f} s)")
    print(
        f"\nkorvex-gwas / plink2: {wall / (pca[0] + glm[0]):.3f} wall, "
        f"{cpu / (pca[1] + glm[1]):.3f} CPU (target: at most 0.5)"
    )
    print(f"load average after the runs: {os.getloadavg()[0]:.2f}")
    compare(out + ".gwas.tsv", table)


if __name__ == "__main__":
    main()
