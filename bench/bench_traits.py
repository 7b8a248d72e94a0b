"""Case/control and many-phenotype runs of korvex-gwas against plink2 --glm, both with 2 threads.

    .venv/bin/python bench/bench_traits.py [--samples 2000] [--variants 100000] [--repeat 3]

Data: bench/plink_data.py's fileset (0.1% missing calls), 3 covariates, a case/control phenotype
CC (1/2 coded, about 30% cases) and 20 quantitative phenotypes Q1..Q20 with the same samples.
Measured, each as a fresh process with its peak resident size, interleaved, `--repeat` rounds,
medians shown:

- korvex-gwas --pheno-name CC (logistic, Firth fallback) against plink2 --glm firth-fallback;
- korvex-gwas --pheno-name Q1 (one phenotype), korvex-gwas --pheno-name Q1 ... Q20 (one run) and
  plink2 --glm with the same 20.

With --cc-only only the case/control rows run; --before CMD adds the same case/control run of
another korvex-gwas command (another build's, for a before/after).

Then Q2..Q20 run alone (untimed) and each of the 20 tables of the one run is compared byte for
byte with the table of its phenotype's own run.

korvex-gwas runs with --no-plots --no-report (plink2 draws nothing) and --threads 2; plink2 with
--threads 2 and hide-covar. BLAS gets the same two threads (OPENBLAS_NUM_THREADS, OMP_NUM_THREADS)
and OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE are unset for every tool.
"""

import argparse
import os
import statistics
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
N_PHENO = 20
sys.path.insert(0, HERE)

from bench_glm import ensure_plink2  # noqa: E402
from child_process import child_command, run  # noqa: E402
from plink_data import make_fileset  # noqa: E402


def make_data(prefix, n_samples, n_variants):
    make_fileset(prefix, n_samples, n_variants, missing_rate=0.001, seed=0)  # kept when current
    rng = np.random.default_rng(2)
    with open(prefix + ".fam") as f:
        ids = [line.split()[:2] for line in f]
    covar = rng.normal(size=(n_samples, 3))
    liability = covar @ np.array([0.5, -0.3, 0.2]) + rng.normal(size=n_samples)
    cc = np.where(liability > np.quantile(liability, 0.7), 2, 1)
    q = covar @ np.array([0.5, -0.3, 0.2])[:, None] + rng.normal(size=(n_samples, N_PHENO))
    with open(prefix + ".traits", "w") as f:
        names = "\t".join(f"Q{k + 1}" for k in range(N_PHENO))
        f.write(f"#FID\tIID\tCC\t{names}\n")
        for (a, b), c, row in zip(ids, cc, q):
            f.write(f"{a}\t{b}\t{c}\t" + "\t".join(f"{v:.6f}" for v in row) + "\n")
    with open(prefix + ".tcovar", "w") as f:
        f.write("#FID\tIID\tC1\tC2\tC3\n")
        f.writelines(
            f"{a}\t{b}\t" + "\t".join(f"{v:.6f}" for v in row) + "\n"
            for (a, b), row in zip(ids, covar)
        )


def env():
    e = dict(os.environ, OPENBLAS_NUM_THREADS="2", OMP_NUM_THREADS="2")
    e.pop("OPENBLAS_CORETYPE", None)
    e.pop("OPENBLAS_L2_SIZE", None)
    return e


def commands(prefix, plink2, before=None):
    korvex = os.path.join(os.path.dirname(sys.executable), "korvex-gwas")
    out = os.path.join(DATA, "traits_out")
    os.makedirs(out, exist_ok=True)
    inputs = ["--pheno", prefix + ".traits", "--covar", prefix + ".tcovar"]
    ours = [
        korvex,
        "--bfile",
        prefix,
        *inputs,
        "--threads",
        "2",
        "--no-plots",
        "--no-report",
        "--quiet",
    ]
    theirs = [plink2, "--bfile", prefix, *inputs, "--threads", "2", "--silent"]
    qs = [f"Q{k + 1}" for k in range(N_PHENO)]
    extra = {}
    if before:
        extra["before CC"] = [before] + ours[1:] + ["--pheno-name", "CC", "--out", f"{out}/b_cc"]
    return extra | {
        "korvex CC": ours + ["--pheno-name", "CC", "--out", f"{out}/k_cc"],
        "plink2 CC": theirs
        + ["--pheno-name", "CC", "--glm", "firth-fallback", "hide-covar", "--out", f"{out}/p_cc"],
        "korvex Q1": ours + ["--pheno-name", "Q1", "--out", f"{out}/k_q1"],
        # Not k_q20: a later run under the prefix of Q20 alone would replace this run's files.
        "korvex Q1-Q20": ours + ["--pheno-name", *qs, "--out", f"{out}/k_all20"],
        "plink2 Q1-Q20": theirs
        + ["--pheno-name", f"Q1-Q{N_PHENO}", "--glm", "hide-covar", "--out", f"{out}/p_q20"],
    }


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        os.environ.update(env())
        for key in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
            os.environ.pop(key, None)
        child_command(*sys.argv[3:])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--variants", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cc-only", action="store_true", help="only the case/control runs")
    ap.add_argument("--before", help="another korvex-gwas command to time on the CC phenotype")
    args = ap.parse_args()
    plink2 = ensure_plink2()
    if plink2 is None:
        sys.exit("plink2 is not available")
    os.makedirs(DATA, exist_ok=True)
    prefix = os.path.join(DATA, f"traits_{args.samples}x{args.variants}")
    make_data(prefix, args.samples, args.variants)
    cmds = commands(prefix, plink2, args.before)
    if args.cc_only:
        cmds = {k: v for k, v in cmds.items() if "CC" in k}
    try:
        import korvex_gwas.logistic  # noqa: F401
    except ImportError:
        print("korvex_gwas.logistic is not in this build: the case/control rows are skipped")
        cmds = {k: v for k, v in cmds.items() if "CC" not in k}
    times = {k: [] for k in cmds}
    rss = {k: [] for k in cmds}
    for _ in range(args.repeat):  # interleaved: one run of each command per round
        for name, cmd in cmds.items():
            r = run(__file__, "cmd", cmd, 1)
            times[name].append(r["wall"])
            rss[name].append(r["rss_mib"])
    med = {k: statistics.median(v) for k, v in times.items()}
    print(
        f"{args.samples} samples x {args.variants} variants, 3 covariates, 2 threads, "
        f"median of {args.repeat} interleaved runs (machine shared: times vary with its load)"
    )
    for name in cmds:
        print(f"  {name:15s} {med[name]:8.2f} s   peak RSS {max(rss[name]):7.0f} MiB")
    if "korvex CC" in med:
        print(
            f"case/control, Firth fallback: korvex / plink2 = {med['korvex CC'] / med['plink2 CC']:.2f}"
        )
    if "before CC" in med:
        print(f"case/control: this build / the other = {med['korvex CC'] / med['before CC']:.2f}")
    if args.cc_only:
        return
    print(f"20 phenotypes: korvex / plink2 = {med['korvex Q1-Q20'] / med['plink2 Q1-Q20']:.2f}")
    print(f"20 phenotypes / 1 phenotype (korvex) = {med['korvex Q1-Q20'] / med['korvex Q1']:.2f}")
    print(f"20 tables of one run equal to 20 single runs, byte for byte: {same_tables(cmds)}")


def same_tables(cmds):
    """Runs Q2..Q20 alone (Q1 ran above) and compares each table with its table of the one run
    of all 20."""
    out = os.path.join(DATA, "traits_out")
    single = cmds["korvex Q1"][: cmds["korvex Q1"].index("--pheno-name")]
    differ = []
    for k in range(1, N_PHENO + 1):
        name = f"Q{k}"
        if k > 1:
            subprocess.run(
                single + ["--pheno-name", name, "--out", f"{out}/k_{name.lower()}"],
                env=env(),
                check=True,
            )
        with open(f"{out}/k_{name.lower()}.gwas.tsv", "rb") as a:
            with open(f"{out}/k_all20.{name}.gwas.tsv", "rb") as b:
                if a.read() != b.read():
                    differ.append(name)
    return "yes" if not differ else "NO (" + ", ".join(differ) + ")"


if __name__ == "__main__":
    main()
