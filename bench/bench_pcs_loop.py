#!/usr/bin/env python3
"""The pipeline with principal components against its own kernels: korvex-gwas --glm --pcs 10
(start-up, reading the tables, the GRM PCA, the scan, the table) against a bare loop over the same
fileset that reads every variant with BedChunkReader and tests it with glmf32 on the same
covariates (intercept, the 3 covariates and the run's 10 components, read from its .eigenvec).

    .venv/bin/python bench/bench_pcs_loop.py [--samples 10000] [--variants 200000] [--repeat 1]
        [--threads 2]

Data: run_all.py's cohort without missing calls (bench/data/all_{n}x{m}_m0.*, generated when
absent). The two commands run interleaved, --repeat rounds, with run_all.py's environment (thread
counts and BLAS threads equal to --threads, the OpenBLAS processor-type variables unset) and its
measurement (wall, CPU of the command and its children, peak RSS); the medians and the ratio
pipeline / loop are printed. The loop runs after the pipeline of its round, since it takes the
components from it; it does no QC (the pipeline's defaults filter nothing on this cohort).
"""

import argparse
import os
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from run_all import base_env, korvex_gwas, measure, plink_cohort, python_cmd  # noqa: E402

K = 10
CHUNK = 512

LOOP = (
    """
import sys
import numpy as np
import korvex

prefix, eigenvec, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
def table(path):
    with open(path) as f:
        head = f.readline().split()
        rows = {}
        for line in f:
            fields = line.split()
            rows[fields[1]] = [float(v) for v in fields[2:]]
    return rows
iids = [line.split()[1] for line in open(prefix + ".fam")]
pheno, covar, pcs = table(prefix + ".pheno"), table(prefix + ".covar"), table(eigenvec)
y = np.array([pheno[i][0] for i in iids])
x = np.column_stack([np.ones(len(iids)), [covar[i] for i in iids], [pcs[i] for i in iids]])
ixx = np.linalg.inv(x.T @ x)
reader = korvex.BedChunkReader(prefix)
tested = 0
while (chunk := reader.next_chunk(%d)) is not None:
    tested += len(korvex.glmf32(y, x, ixx, chunk[0], threads=threads))
print(tested)
"""
    % CHUNK
)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--samples", type=int, default=10000)
    ap.add_argument("--variants", type=int, default=200000)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()
    prefix = plink_cohort(args.samples, args.variants, 0.0)["prefix"]
    env = base_env(args.threads)
    runs = {"pipeline": [], "loop": []}
    with tempfile.TemporaryDirectory(prefix="korvex-bench-pcs-") as out:
        pipeline = korvex_gwas() + [
            "--bfile", prefix, "--pheno", prefix + ".pheno", "--covar", prefix + ".covar",
            "--glm", "--pcs", str(K), "--threads", str(args.threads), "--no-plots",
            "--no-report", "--quiet", "--out", os.path.join(out, "k"),
        ]  # fmt: skip
        loop = python_cmd(LOOP, prefix, os.path.join(out, "k.eigenvec"), args.threads)
        for r in range(args.repeat):
            for name, cmd in (("pipeline", pipeline), ("loop", loop)):
                sample = measure(cmd, env, out)
                runs[name].append(sample)
                print(f"round {r + 1}: {name}: {sample.wall:.2f} s wall, {sample.cpu:.2f} s CPU, "
                      f"{sample.rss_mib:.0f} MiB", flush=True)  # fmt: skip
    print(f"\n{args.samples:,} x {args.variants:,}, no missing call, 3 covariates + {K} PCs, "
          f"{args.threads} threads, medians of {args.repeat}")  # fmt: skip
    med = {}
    for name, samples in runs.items():
        med[name] = statistics.median(s.wall for s in samples)
        cpu = statistics.median(s.cpu for s in samples)
        rss = statistics.median(s.rss_mib for s in samples)
        print(f"  {name:<9} {med[name]:8.2f} s wall {cpu:8.2f} s CPU {rss:7.0f} MiB")
    print(f"pipeline / read + glmf32 loop: {med['pipeline'] / med['loop']:.2f}x (target <= 1.5)")


if __name__ == "__main__":
    main()
