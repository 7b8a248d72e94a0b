"""The pipeline's genotype sources and options: the metadata comes through the module (the .bim/.fam
columns and the VCF records as korvex's readers read them, row for row), a fileset the reader
reads is a fileset the pipeline reads, the options are checked once, and several analyses share
one pass over the genotypes."""

import dataclasses
import gzip
import inspect
import os

import numpy as np
import pytest

import korvex
from korvex_gwas import GwasError, GwasOptions, run_gwas
from korvex_gwas.genotypes import PlinkSource, Region, TextColumn, VcfSource
from korvex_gwas.scan import Analysis, GlmModel, QcRule, scan_blocks
from korvex_gwas.simulate import simulate_cohort


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tiny")
    return simulate_cohort(
        str(folder / "t"), 40, 60, n_chrom=2, n_causal=1, seed=2, vcf=str(folder / "t.vcf")
    )


def link_fileset(prefix, folder, name, bed=None):
    for ext in (".bim", ".fam") + ((".bed",) if bed is None else ()):
        os.symlink(prefix + ext, str(folder / (name + ext)))
    if bed is not None:
        (folder / (name + ".bed")).write_bytes(bed)
    return str(folder / name)


def test_a_bed_the_reader_reads_is_a_bed_the_pipeline_reads(tiny, tmp_path):
    """A .bed with one byte past its last row: BedChunkReader reads it, and the pipeline refused
    it ("602 bytes, but ... need 601")."""
    with open(tiny.prefix + ".bed", "rb") as f:
        bed = f.read()
    prefix = link_fileset(tiny.prefix, tmp_path, "x", bed + b"\x00")
    _, sites = korvex.BedChunkReader(prefix).next_chunk(100)
    assert len(sites) == 60
    plain = run_gwas(bfile=tiny.prefix, pheno=tiny.pheno_path).table
    extra = run_gwas(bfile=prefix, pheno=tiny.pheno_path).table
    for name in plain:
        assert (
            np.array_equal(plain[name], extra[name], equal_nan=True)
            if isinstance(plain[name], np.ndarray)
            else plain[name] == extra[name]
        ), name


def write(path, text, compress=False):
    opener = gzip.open if compress else open
    with opener(path, "wt", newline="") as f:
        f.write(text)
    return str(path)


HEADER = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\tC\tD\n"
# Lines the reader takes (with their expected ID) and lines it skips, mixed.
LINES = [
    ("1\t100\trs1\tA\tG\t.\t.\t.\tGT\t0/0\t0/1\t1/1\t0/1", "rs1"),
    ("# a comment between records", None),
    ("", None),
    ("1\t150\trs_noGT\tA\tG\t.\t.\t.\tDS\t0\t1\t2\t1", None),  # no GT key: skipped
    ("1\t160\trs_short\tA\tG\t.\t.\t.\tGT", None),  # no sample column: skipped
    ("1\t200\t.\tC\tT\t.\t.\t.\tGT:DP\t0|1:3\t1|1:4\t0|0:5\t./.:0", "1:200:C:T"),
    ("chr2\t+7\trs3;rs3b\tG\tGA\t.\t.\t.\tDP:GT\t3:0/1\t3:1/1\t3:0/0\t3:0/0", "rs3;rs3b"),
    ("2\t12x\trs4\tT\tC\t.\t.\t.\tGT\t1/1\t0/1\t0/0\t1/0   ", "rs4"),
]


@pytest.mark.parametrize("compress", [False, True])
def test_vcf_ids_are_aligned_with_the_readers_records(tmp_path, compress):
    """The ID column comes with each record the reader returns, whatever lines it skips."""
    body = "\n".join(line for line, _ in LINES) + "\n"
    path = write(tmp_path / ("v.vcf.gz" if compress else "v.vcf"), HEADER + body, compress)
    pheno = write(tmp_path / "p", "IID Y\nA 1.0\nB 2.5\nC 0.3\nD 1.7\n")
    table = run_gwas(vcf=path, pheno=pheno).table
    assert table["ID"] == [want for _, want in LINES if want is not None]
    _, sites = korvex.VcfChunkReader(path, 0.0, 1.0, False).next_chunk(100)
    assert table["CHROM"] == [s.chrom for s in sites]
    assert table["POS"].tolist() == [s.pos for s in sites] == [100, 200, 7, 0]
    assert table["A1"] == [s.alt_allele for s in sites]
    assert table["REF"] == ["A", "C", "G", "T"] and table["ALT"] == ["G", "T", "GA", "C"]


def test_vcf_sample_count_mismatch_is_the_readers_error(tmp_path):
    body = LINES[0][0] + "\n" + "1\t300\trs9\tA\tG\t.\t.\t.\tGT\t0/0\t0/1\n"
    path = write(tmp_path / "v.vcf", HEADER + body)
    pheno = write(tmp_path / "p", "IID Y\nA 1.0\nB 2.5\nC 0.3\nD 1.7\n")
    with pytest.raises(
        GwasError, match="v.vcf: VCF line at 1:300 has 2 sample columns, header has 4$"
    ):
        run_gwas(vcf=path, pheno=pheno)


def test_sources_describe_the_same_sites(tiny):
    plink, vcf = PlinkSource(tiny.prefix), VcfSource(tiny.vcf_path)
    assert plink.iids == vcf.iids == tiny.iids and plink.fids == tiny.fids and vcf.fids is None
    described = plink.describe(np.arange(60))
    assert described["ID"] == tiny.ids and described["CHROM"] == tiny.chrom
    assert described["REF"] == tiny.allele2 and described["ALT"] == tiny.allele1
    streamed = [block.desc for block in vcf.blocks(None, vcf.select(Region()), 25)]
    assert sum((d["ID"] for d in streamed), []) == tiny.ids
    assert sum((d["REF"] for d in streamed), []) == tiny.allele2


@pytest.mark.parametrize(
    "ids",
    [
        ["rs1", "", "a.b", "x" * 300, "rs5", ""],
        ["é", "rs2", "ñandú"],
        [],
        ["", "", ""],
        ["a\nb", "c", "d\n", "e"],  # a line feed inside a text
    ],
    ids=["ascii", "utf-8", "empty", "empty-texts", "line-feed"],
)
def test_text_column_takes_rows(ids):
    raw = [s.encode() for s in ids]
    offsets = np.cumsum([0] + [len(b) for b in raw]).astype(np.int64)
    column = TextColumn(np.frombuffer(b"".join(raw), dtype=np.uint8), offsets)
    assert len(column) == len(ids) and column.take() == ids
    n = len(ids)
    for index in (np.arange(n), np.arange(n)[::-1], np.arange(n)[1:2], np.arange(n).repeat(2)):
        assert column.take(index) == [ids[i] for i in index]


# ---- options --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "options, message",
    [
        ({}, "give exactly one genotype input: --bfile PREFIX or --vcf FILE"),
        ({"bfile": "x", "vcf": "y"}, "give exactly one genotype input"),
        (
            {"bfile": "x", "model": "logit"},
            "unknown model 'logit' (choose from glm, lmm, lmm-fixed, lmm-loco, lmm-fixed-loco, wgr)",
        ),
        ({"bfile": "x", "pcs": -1}, "--pcs must be a whole number >= 0, got -1"),
        ({"bfile": "x", "pcs": 2.5}, "--pcs must be a whole number >= 0, got 2.5"),
        ({"bfile": "x", "maf": 0.6}, "--maf must be between 0 and 0.5, got 0.6"),
        ({"bfile": "x", "geno": "0.1"}, "--geno must be between 0 and 1, got 0.1"),
        ({"bfile": "x", "workers": 0}, "--workers must be a whole number >= 1, got 0"),
        ({"bfile": "x", "workers": 2, "dask": "tcp://h:1"}, "either --dask ADDRESS or --workers N"),
        ({"bfile": "x", "to_bp": 5}, "--from-bp/--to-bp need --chr"),
        ({"bfile": "x", "chrom": "1", "from_bp": 9, "to_bp": 5}, "--from-bp 9 is after --to-bp 5"),
        ({"bfile": "x", "covar_name": "AGE"}, "--covar-name needs --covar"),
        ({"bfile": 3}, "bfile must be a str, got int"),
    ],
)
def test_options_are_checked_when_made(options, message):
    with pytest.raises(GwasError) as error:
        GwasOptions(pheno="p", **options)
    assert message in str(error.value)


def test_run_gwas_keywords_are_the_options_fields():
    """run_gwas keeps typed keywords (type checkers check them); they cannot drift from the
    options they build."""
    params = inspect.signature(run_gwas).parameters
    keywords = {n: p.default for n, p in params.items() if p.kind is p.KEYWORD_ONLY}
    defaults = {f.name: f.default for f in dataclasses.fields(GwasOptions)}
    assert keywords == {**defaults, "pheno": None}


def test_run_takes_options_or_keywords(tiny):
    options = GwasOptions(
        bfile=tiny.prefix, pheno=tiny.pheno_path, covar=tiny.covar_path, covar_name="AGE,SEX"
    )
    assert options.covar_name == ("AGE", "SEX")
    a = run_gwas(options).table
    b = run_gwas(
        bfile=tiny.prefix, pheno=tiny.pheno_path, covar=tiny.covar_path, covar_name=["AGE", "SEX"]
    ).table
    np.testing.assert_array_equal(a["P"], b["P"])
    with pytest.raises(TypeError):
        run_gwas(options, pheno="other")
    with pytest.raises(TypeError):
        run_gwas(bfile=tiny.prefix, pheno=tiny.pheno_path, colour="red")
    with pytest.raises(TypeError, match="'pheno'"):
        run_gwas(bfile=tiny.prefix)


# ---- several analyses in one pass -----------------------------------------------------------------


def test_analyses_share_one_pass(tiny):
    """Two phenotypes over different samples in one pass give what each gives alone."""
    source = PlinkSource(tiny.prefix)
    rng = np.random.default_rng(0)
    qc = QcRule()
    analyses, alone = [], []
    for samples in (np.arange(40), np.arange(0, 40, 2)):
        y = rng.normal(size=len(samples))
        x = np.ones((len(samples), 1)) / np.sqrt(len(samples))
        model = GlmModel(y, x, np.eye(1))
        analyses.append(Analysis(model, samples=samples))
        single = Analysis(model)
        scan_blocks(source.blocks(samples.tolist(), source.select(Region()), 16), [single], qc)
        alone.append(single.part)
    scan_blocks(source.blocks(None, source.select(Region()), 16), analyses, qc)
    for together, single in zip(analyses, alone):
        a, b = together.part.table(source), single.table(source)
        for name in ("ID", "A1"):
            assert a[name] == b[name]
        for name in ("A1_FREQ", "OBS_CT", "BETA", "SE", "P"):
            np.testing.assert_array_equal(a[name], b[name])
