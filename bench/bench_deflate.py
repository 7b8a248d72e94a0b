#!/usr/bin/env python3
"""Level-6 deflate of genotype text: the system's libdeflate against the one korvex builds from
third_party/libdeflate, on the text korvex's .vcf.gz writer compresses (1 MiB segments, each
compressed on its own, with its CRC-32), on one thread.

    .venv/bin/python bench/bench_deflate.py [--variants 10000] [--repeats 5]

The text is the plain VCF korvex.convert_genotypes writes for the first --variants variants of
run_all.py's 2,000-sample cohort (1% missing calls). bench/deflate_level6.c is compiled twice
(gcc -O2): linked with -ldeflate, and with the bundled sources; each binary reports the fastest
of --repeats passes in CPU time. The two binaries run interleaved, three times each; the medians
are printed with the ratio.
"""

import argparse
import glob
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from run_all import plink_cohort  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--variants", type=int, default=10000)
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()
    import korvex

    prefix = plink_cohort(2000, 100000, 0.01)["prefix"]
    src = os.path.join(HERE, "deflate_level6.c")
    bundled = os.path.join(ROOT, "third_party", "libdeflate")
    with tempfile.TemporaryDirectory(prefix="korvex-bench-deflate-") as tmp:
        with open(os.path.join(tmp, "keep.txt"), "w") as f:
            f.write("\n".join(line.split()[1] for _, line in zip(range(args.variants),
                                                                 open(prefix + ".bim"))))  # fmt: skip
        subset = os.path.join(tmp, "subset")
        subprocess.run(["plink2", "--bfile", prefix, "--extract", os.path.join(tmp, "keep.txt"),
                        "--make-bed", "--out", subset], check=True, capture_output=True)  # fmt: skip
        text = os.path.join(tmp, "text.vcf")
        korvex.convert_genotypes(subset, text)
        system = os.path.join(tmp, "system")
        subprocess.run(["gcc", "-O2", src, "-o", system, "-ldeflate"], check=True)
        own = os.path.join(tmp, "bundled")
        sources = glob.glob(os.path.join(bundled, "lib", "*.c"))
        sources += glob.glob(os.path.join(bundled, "lib", "*", "cpu_features.c"))
        subprocess.run(["gcc", "-O2", "-I", bundled, src, *sources, "-o", own], check=True)
        runs = {"system": [], "bundled": []}
        info = {}
        for _ in range(3):
            for name, exe in (("system", system), ("bundled", own)):
                out = subprocess.run([exe, text, str(args.repeats)], check=True,
                                     capture_output=True, text=True).stdout.split()  # fmt: skip
                info[name] = out
                runs[name].append(float(out[3]))
    size = int(info["system"][1])
    print(f"{size / 2**20:.0f} MiB of VCF text ({args.variants:,} variants x 2,000 samples), "
          f"1 MiB segments at level 6, CPU seconds (median of 3 runs, best of {args.repeats})")  # fmt: skip
    for name in ("system", "bundled"):
        version, _, packed, _, crc = info[name]
        print(f"  {name:<8} libdeflate {version:<5} {statistics.median(runs[name]):7.3f} s  "
              f"{int(packed) / size:7.2%} of the input  crc {crc}")  # fmt: skip
    ratio = statistics.median(runs["bundled"]) / statistics.median(runs["system"])
    print(f"bundled / system: {ratio:.2f}")


if __name__ == "__main__":
    main()
