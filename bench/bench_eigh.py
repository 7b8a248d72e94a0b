#!/usr/bin/env python3
"""The mixed model's eigendecomposition: LAPACK drivers for the full eigendecomposition of a
kinship matrix, all eigenvalues and eigenvectors in float64.

  numpy  numpy.linalg.eigh (syevd in NumPy's bundled OpenBLAS)
  evd    scipy.linalg.eigh(driver="evd")  (syevd in SciPy's OpenBLAS)
  evr    scipy.linalg.eigh(driver="evr")  (syevr, the MRRR driver)
  evd1   evd with the BLAS limited to one thread (threadpoolctl)
  korvex korvex_gwas.lmm.eigh, the mixed model's own call (SciPy's evd when SciPy is present)

The matrix is a VanRaden kinship of random genotypes (its spectrum: a bulk near 1 and a few
larger eigenvalues, as a cohort's). Each driver runs in a fresh process (so one's workspace and
threads do not favour the next), the drivers interleaved, --repeats times; the medians of wall
and CPU time are printed. BLAS threads: OPENBLAS_NUM_THREADS / OMP_NUM_THREADS = --threads (2),
OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset.

    .venv/bin/python bench/bench_eigh.py [--sizes 2000 4000 6000] [--repeats 3] [--threads 2]
        [--drivers numpy evd evr evd1 korvex]
"""

import argparse
import os
import statistics
import subprocess
import sys

CHILD = r"""
import sys, time, resource
import numpy as np
n, driver = int(sys.argv[1]), sys.argv[2]
rng = np.random.default_rng(n)
m = n // 2
g = rng.binomial(2, rng.uniform(0.05, 0.5, (m, 1)), size=(m, n)).astype(np.float64)
z = g - g.mean(axis=1, keepdims=True)
p = g.mean(axis=1) / 2
k = z.T @ z / np.sum(2 * p * (1 - p))
del g, z
if driver != "numpy":
    import scipy.linalg
    from threadpoolctl import threadpool_limits
    from korvex_gwas.lmm import eigh
c0 = time.process_time(); t0 = time.perf_counter()
if driver == "numpy":
    s, u = np.linalg.eigh(k)
elif driver == "korvex":
    s, u = eigh(k)
elif driver == "evd1":
    with threadpool_limits(1, user_api="blas"):
        s, u = scipy.linalg.eigh(k, driver="evd", overwrite_a=False, check_finite=False)
else:
    s, u = scipy.linalg.eigh(k, driver=driver, overwrite_a=False, check_finite=False)
wall = time.perf_counter() - t0; cpu = time.process_time() - c0
r = u[:, -1]
assert abs(r @ k @ r - s[-1]) < 1e-8 * abs(s[-1])
print(wall, cpu)
"""

DRIVERS = ("numpy", "evd", "evr", "evd1", "korvex")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[2000, 4000, 6000])
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--drivers", nargs="+", choices=DRIVERS, default=list(DRIVERS))
    args = ap.parse_args()
    drivers = args.drivers
    env = dict(os.environ)
    for name in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        env.pop(name, None)
    env["OPENBLAS_NUM_THREADS"] = env["OMP_NUM_THREADS"] = str(args.threads)
    print(f"eigh of an n x n kinship, BLAS threads {args.threads}, medians of {args.repeats}")
    print(f"{'n':>6} " + " ".join(f"{d + ' wall':>10} {d + ' cpu':>9}" for d in drivers))
    for n in args.sizes:
        times = {d: [] for d in drivers}
        for _ in range(args.repeats):
            for d in drivers:
                out = subprocess.run(
                    [sys.executable, "-c", CHILD, str(n), d],
                    env=env,
                    check=True,
                    capture_output=True,
                    text=True,
                ).stdout.split()
                times[d].append((float(out[0]), float(out[1])))
        row = []
        for d in drivers:
            wall = statistics.median(t[0] for t in times[d])
            cpu = statistics.median(t[1] for t in times[d])
            row.append(f"{wall:10.2f} {cpu:9.2f}")
        print(f"{n:>6} " + " ".join(row), flush=True)


if __name__ == "__main__":
    main()
