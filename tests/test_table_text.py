"""The results table's numbers as text: the native formatter against Python's own format()."""

import gzip
import math
import os
import zlib

import numpy as np
import pytest

from korvex_gwas._native import format_general, format_rows


def awkward_values():
    rng = np.random.default_rng(11)
    edges = [0.0, -0.0, 1e-5, 9.99999995e-5, 1e-4, 0.0001234565, 99999995.0, 999999.5, 1e16,
             -1.5e-300, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, np.inf,
             -np.inf, 0.5, 2.5, 1 / 3, 12345678.5, 123456785.0]  # fmt: skip
    spread = rng.normal(size=400) * 10.0 ** rng.integers(-320, 300, size=400)
    return np.array(edges + spread.tolist() + rng.random(200).tolist())


@pytest.mark.parametrize("digits", [1, 6, 8, 17])
def test_format_general_is_pythons_format(digits):
    values = awkward_values()
    assert format_general(values, digits) == [format(v, f".{digits}g") for v in values.tolist()]


def tie_values(digits: int) -> np.ndarray:
    """Doubles at and beside the decimal halves of `digits` significant digits (where rounding
    the shortest digits instead of the exact value would go wrong), long runs of nines and
    powers of ten."""
    rng = np.random.default_rng(digits)
    mantissas = rng.integers(10**digits, 10 ** (digits + 1), size=3000) // 10 * 10 + 5
    exponents = rng.integers(-300, 300, size=3000)
    halves = np.array([float(f"{m}e{e}") for m, e in zip(mantissas.tolist(), exponents.tolist())])
    nines = np.array([float("9" * k + "e" + str(e)) for k in range(1, 18) for e in (-7, 0, 9)])
    tens = np.array([float(f"1e{e}") for e in range(-310, 309)])  # where the exponent changes
    values = np.concatenate([halves, nines, tens, 0.5 * 10.0 ** np.arange(-20, 20)])
    return np.concatenate([values, np.nextafter(values, np.inf), np.nextafter(values, -np.inf)])


@pytest.mark.parametrize("digits", [1, 3, 6, 8, 15, 16])
def test_format_general_is_pythons_format_near_halves_and_at_random(digits):
    rng = np.random.default_rng(3)
    spread = rng.random(50_000) * 10.0 ** rng.integers(-310, 309, size=50_000)
    bits = rng.integers(0, 2**63, size=50_000, dtype=np.int64).view(np.float64)  # any double
    values = np.concatenate([tie_values(digits), spread, -spread, bits[np.isfinite(bits)]])
    assert format_general(values, digits) == [
        "NA" if math.isnan(v) else format(v, f".{digits}g") for v in values.tolist()
    ]


def test_format_general_nan_and_limits():
    assert format_general(np.array([np.nan, 1.0, -np.nan]), 8) == ["NA", "1", "NA"]
    assert format_general(np.zeros(0), 8) == []
    for digits in (0, 18):
        with pytest.raises(ValueError, match="digits must be 1 to 17"):
            format_general(np.ones(2), digits)


# ---- whole rows: the native row writer against a plain Python writer ----------------------------

NUMBER_SPECS = {"POS": "", "A1_FREQ": ".6g", "INFO": ".6g", "OBS_CT": "", "CASE_CT": "",
                "CTRL_CT": "", "BETA": ".8g", "SE": ".8g", "P": ".8g", "LAMBDA": ".8g"}  # fmt: skip


def python_table(table: dict) -> bytes:
    """The table as text the slow, obvious way: str() of whole numbers, format() of reals, NA for
    NaN, tab-joined, UTF-8."""

    def text(name, value):
        if name not in NUMBER_SPECS:
            return value
        if isinstance(value, float):
            return "NA" if math.isnan(value) else format(value, NUMBER_SPECS[name])
        return str(value)

    lines = ["\t".join(table)]
    columns = [
        [text(name, v) for v in (c.tolist() if isinstance(c, np.ndarray) else c)]
        for name, c in table.items()
    ]
    lines += ["\t".join(row) for row in zip(*columns)]
    return ("\n".join(lines) + "\n").encode("utf-8")


def awkward_table(kind: str, n: int) -> dict:
    rng = np.random.default_rng(5)
    reals = awkward_values()
    reals = np.concatenate([reals, [np.nan, -np.nan, -0.0]])[rng.permutation(len(reals) + 3)][:n]
    reals = np.resize(reals, n)
    ids = ["rs" + str(i) for i in range(n)]
    odd = ["x" * 5000, "var_é_中_\U0001f9ec", ""]  # a long ID, non-ASCII, empty
    ids[: len(odd)] = odd[:n]
    table = {
        "CHROM": [("1", "X", "22", "chrUn_ü")[i % 4] for i in range(n)],
        "POS": rng.integers(-(2**31), 2**31, size=n).astype(np.int64),
        "ID": ids,
        "REF": ["A" * (1 + i % 7) for i in range(n)],
        "ALT": ["<DEL>" if i % 5 == 0 else "T" for i in range(n)],
        "A1": ["T"] * n,
        "A1_FREQ": np.abs(np.roll(reals, 1)),
    }
    if kind == "dosage":
        table["INFO"] = np.roll(reals, 7)
    table["OBS_CT"] = rng.integers(0, 10**6, size=n).astype(np.int64)
    if kind == "logistic":
        table["CASE_CT"] = rng.integers(0, 10**5, size=n).astype(np.int64)
        table["CTRL_CT"] = np.full(n, 2**62, dtype=np.int64)
        table["FIRTH?"] = [("N", "Y")[i % 2] for i in range(n)]
    table["BETA"], table["SE"], table["P"] = reals, np.roll(reals, 3), np.abs(np.roll(reals, 11))
    if kind == "lmm":
        table["LAMBDA"] = np.roll(reals, 13)
    if kind == "logistic":
        table["ERRCODE"] = [(".", "FIRTH_CONVERGE_FAIL", "UNFINISHED")[i % 3] for i in range(n)]
    return table


def read_back(path) -> bytes:
    with open(path, "rb") as f:
        data = f.read()
    return gzip.decompress(data) if str(path).endswith(".gz") else data


@pytest.mark.parametrize("kind", ["linear", "logistic", "dosage", "lmm"])
@pytest.mark.parametrize("compress", [False, True])
@pytest.mark.parametrize("n", [0, 1, 700])
def test_table_is_the_python_text(tmp_path, monkeypatch, kind, compress, n):
    from korvex_gwas import output

    monkeypatch.setattr(output, "ROWS_PER_WRITE", 64)  # several writes, a partial last one
    table = awkward_table(kind, n)
    path = tmp_path / ("t.tsv.gz" if compress else "t.tsv")
    output.write_table(str(path), table, compress)
    assert read_back(path) == python_table(table)
    assert os.listdir(tmp_path) == [path.name]  # no temporary file left beside it


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("compress", [False, True])
def test_tables_written_together_are_each_their_python_text(
    tmp_path, monkeypatch, threads, compress
):
    """Tables written in one call make the text of their equal leading columns once: each file
    is still its own table's text when a column differs in one value, in the sign of a zero only,
    in its digits only, when the tables differ in length, or have no rows."""
    from korvex_gwas import output

    monkeypatch.setattr(output, "ROWS_PER_WRITE", 300)  # several writes of 100 rows each
    base = awkward_table("linear", 700)
    freq = base["A1_FREQ"].copy()
    freq[::7] = 0.0
    base["A1_FREQ"] = freq
    ids = list(base["ID"])
    ids[650] = "other"
    others = [
        dict(base, BETA=np.roll(base["BETA"], 1)),
        {k: v.copy() if isinstance(v, np.ndarray) else list(v) for k, v in base.items()},
        dict(base, A1_FREQ=np.where(freq == 0.0, -0.0, freq)),
        dict(base, ID=ids),
        awkward_table("logistic", 250),
        awkward_table("linear", 0),
    ]
    suffix = ".tsv.gz" if compress else ".tsv"
    paths = [str(tmp_path / f"t{k}{suffix}") for k in range(3)]
    for other in others:
        tables = [base, other, base]
        output.write_tables(list(zip(paths, tables)), compress, threads)
        for path, table in zip(paths, tables):
            assert read_back(path) == python_table(table), path
    assert sorted(os.listdir(tmp_path)) == sorted(os.path.basename(p) for p in paths)
    # The same values printed with 6 and with 8 digits.
    reals = base["BETA"]
    six, eight = {"CHROM": base["CHROM"], "A1_FREQ": reals}, {"CHROM": base["CHROM"], "P": reals}
    output.write_tables([(paths[0], six), (paths[1], eight)], compress, threads)
    assert read_back(paths[0]) == python_table(six)
    assert read_back(paths[1]) == python_table(eight)


def test_compressed_table_is_gzip_n_at_level_6(tmp_path):
    """The gzip member carries no name and no time, and its deflate stream is zlib's at level 6:
    the same bytes in every run."""
    from korvex_gwas import output

    table = awkward_table("linear", 300)
    path = tmp_path / "t.tsv.gz"
    output.write_table(str(path), table, True)
    data = path.read_bytes()
    assert data[:4] == b"\x1f\x8b\x08\x00" and data[4:8] == b"\0\0\0\0"  # no FNAME, mtime 0
    packer = zlib.compressobj(6, zlib.DEFLATED, -zlib.MAX_WBITS)
    assert data[10:-8] == packer.compress(python_table(table)) + packer.flush()


@pytest.mark.parametrize(
    "columns, start, stop, error, match",
    [
        ([["a", "b"], np.arange(3)], 0, 1, ValueError, "different lengths"),
        ([["a", "b"]], 1, 3, ValueError, "out of range"),
        ([["a", "b"]], 2, 1, ValueError, "out of range"),
        ([["a", 1]], 0, 2, TypeError, "row 1: expected str, not int"),
        ([np.arange(2.0)], 0, 2, TypeError, "int64"),
        ([(np.arange(2.0), 0)], 0, 2, ValueError, "digits must be 1 to 17"),
        ([(np.arange(2), 8)], 0, 2, TypeError, "float64"),
        ([(np.arange(2.0),)], 0, 2, TypeError, "pair"),
        ([["a", "\udcff"]], 0, 2, UnicodeEncodeError, "surrogate"),
        ((["a"],), 0, 1, TypeError, "list of columns"),
    ],
)
def test_format_rows_refuses_bad_columns(columns, start, stop, error, match):
    with pytest.raises(error, match=match):
        format_rows(columns, start, stop)


def test_format_rows_reads_strided_columns():
    values = np.arange(10.0)[::3] / 7  # not contiguous
    got = format_rows([["a", "b", "c", "d"], (values, 4), np.arange(8)[::2]], 1, 4)
    assert got == b"b\t0.4286\t2\nc\t0.8571\t4\nd\t1.286\t6\n"
    assert format_rows([], 0, 0) == b""
