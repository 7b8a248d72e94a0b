"""Reading overlapped with scanning: the logistic and mixed-model scans (and the mixed model's
kinship pass) take their blocks from a reader thread one block ahead; their tables are bitwise
those of the sequential path, on a fileset and on a VCF, with a sample subset and many small
blocks."""

import numpy as np
import pytest

from korvex_gwas import pipeline, run_gwas, scan
from korvex_gwas.simulate import simulate_related_cohort


@pytest.fixture(scope="module")
def related(tmp_path_factory):
    folder = tmp_path_factory.mktemp("overlap")
    return simulate_related_cohort(
        str(folder / "r"), n_samples=90, n_variants=160, n_chrom=2, n_causal=10, seed=3
    )


def sequential(blocks, depth=1):
    return iter(blocks)


def assert_same(a, b):
    assert list(a) == list(b)
    for name in a:
        x, y = a[name], b[name]
        if isinstance(x, np.ndarray) and x.dtype.kind == "f":
            np.testing.assert_array_equal(x, y, err_msg=name)  # NaN equal to NaN, bit for bit
            assert x.tobytes() == y.tobytes(), name
        else:
            assert list(x) == list(y), name


@pytest.mark.parametrize(
    "model, pheno_name, vcf",
    [("glm", "CC", False), ("lmm", "QT", False), ("lmm-fixed", "QT", True), ("glm", "CC", True)],
)
def test_prefetched_scan_equals_the_sequential_scan(
    related, tmp_path, monkeypatch, model, pheno_name, vcf
):
    c = related
    keep = tmp_path / "keep.txt"
    keep.write_text("".join(f"{f} {i}\n" for k, (f, i) in enumerate(zip(c.fids, c.iids)) if k % 5))
    source = {"bfile": c.prefix}
    if vcf:
        from korvex_gwas.simulate import write_vcf

        path = str(tmp_path / "r.vcf")
        with open(c.prefix + ".bim") as f:
            bim = [line.split() for line in f]
        chrom, ids, pos, a1, a2 = ([row[k] for row in bim] for k in (0, 1, 3, 4, 5))
        write_vcf(path, c.iids, chrom, [int(p) for p in pos], ids, a2, a1, c.genotypes)
        source = {"vcf": path}
    kwargs = dict(
        pheno=c.pheno_path,
        pheno_name=pheno_name,
        covar=c.covar_path,
        model=model,
        keep=str(keep),
        chunk_size=7,
        threads=2,
        plots=False,
        report=False,
        **source,
    )
    used = []
    real = scan.prefetched

    def spy(blocks, depth=1):
        used.append(True)
        return real(blocks, depth)

    monkeypatch.setattr(pipeline, "prefetched", spy)
    monkeypatch.setattr(scan, "prefetched", spy)
    overlapped = run_gwas(**kwargs).table
    assert used, "the scan did not read ahead"
    monkeypatch.setattr(pipeline, "prefetched", sequential)
    monkeypatch.setattr(scan, "prefetched", sequential)
    plain = run_gwas(**kwargs).table
    assert_same(overlapped, plain)
