#!/usr/bin/python3
"""The independent side of tests/differential_test.cpp.

Python's own decimal, datetime, json, csv and tomllib modules answer the same
questions the program answers with its own code. One run handles a whole batch:

    oracle.py MODE INPUT OUTPUT

INPUT holds one JSON array per line (one case); OUTPUT gets one JSON value per
line, in the same order. For the functions (decimal, timestamp, onedigit) the value
is Python's answer and the test compares; for the files (export, texts, config) the
oracle reads the files back itself and answers "ok" or what it found instead.

Only the standard library is used, so Debian's /usr/bin/python3 is all it needs.
"""

import csv
import datetime as dt
import decimal
import io
import json
import sys
import tomllib

# decimal128: 34 digits, half to even, exponents as IEEE 754-2008 has them. No traps:
# an overflow gives Infinity and a quantize that does not fit gives NaN, as the
# hardware-style library does, so both sides answer every case.
CTX = decimal.Context(prec=34, rounding=decimal.ROUND_HALF_EVEN, Emax=6144, Emin=-6143,
                      clamp=1, traps=[])
# Wide enough to bring any amount the tests make to cents without rounding its
# integer digits: the display rounds only below the cents.
WIDE = decimal.Context(prec=20000, rounding=decimal.ROUND_HALF_EVEN, Emax=999999,
                       Emin=-999999, traps=[decimal.InvalidOperation])
CENTS = decimal.Decimal("0.01")
# Reading a text: a syntax error raises instead of giving NaN.
READ = CTX.copy()
READ.traps[decimal.InvalidOperation] = True


def dec(text):
    # Blanks around the number are allowed, as Decimal() allows them; create_decimal, the
    # reader that rounds to the context, refuses them.
    return READ.create_decimal(text.strip(" \t\n\r\f\v"))


def dec_text(value):
    if value.is_nan():
        return "NaN"
    if value.is_infinite():
        return "-Infinity" if value.is_signed() else "Infinity"
    return str(value)


def rub(value):
    """Money for display: cents half to even, groups of three, decimal comma, " ₽"."""
    rounded = WIDE.quantize(value, CENTS)
    sign, digits, exponent = rounded.as_tuple()
    assert exponent == -2
    text = "".join(map(str, digits)).rjust(3, "0")
    whole, cents = text[:-2].lstrip("0") or "0", text[-2:]
    groups = []
    while len(whole) > 3:
        groups.insert(0, whole[-3:])
        whole = whole[:-3]
    groups.insert(0, whole)
    negative = sign == 1 and not rounded.is_zero()
    return ("-" if negative else "") + " ".join(groups) + "," + cents + " ₽"


def decimal_case(case):
    op = case[0]
    if op == "parse":
        try:
            value = dec(case[1])
        except decimal.InvalidOperation:
            return "error"
        return "error" if not value.is_finite() else dec_text(value)
    if op == "add":
        return dec_text(CTX.add(dec(case[1]), dec(case[2])))
    if op == "sub":
        return dec_text(CTX.subtract(dec(case[1]), dec(case[2])))
    if op == "div":
        return dec_text(CTX.divide(dec(case[1]), decimal.Decimal(case[2])))
    if op == "quantize":
        return dec_text(CTX.quantize(dec(case[1]), CENTS))
    if op == "rub":
        return rub(dec(case[1]))
    if op == "double_text":
        return repr(float.fromhex(case[1]))
    if op == "from_double":
        return dec_text(dec(repr(float.fromhex(case[1]))))
    if op == "rub_double":
        # A binary number counts as its shortest round-trip text (repr).
        return rub(dec(repr(float.fromhex(case[1]))))
    raise ValueError(op)


def iso(text):
    # A capital Z anywhere stands for +00:00; the rest is ISO 8601 as Python reads it.
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00"))


def timestamp_case(case):
    op = case[0]
    if op == "parse":
        try:
            value = iso(case[1])
        except ValueError:
            return "error"
        if value.tzinfo is None:
            return [value.isoformat(), None]
        try:
            utc = value.astimezone(dt.timezone.utc).isoformat()
        except OverflowError:
            utc = "error"
        return [value.isoformat(), utc]
    if op == "message":
        # The rejected text as a Python literal.
        return "Некорректная дата: " + repr(case[1])
    if op == "fields":
        y, mo, d, h, mi, s, us, offset = case[1:]
        tz = None if offset is None else dt.timezone(dt.timedelta(seconds=offset))
        try:
            return dt.datetime(y, mo, d, h, mi, s, us, tzinfo=tz).isoformat()
        except ValueError:
            return "error"
    if op == "from_sys":
        micros, offset = case[1:]
        epoch = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
        try:
            instant = epoch + dt.timedelta(microseconds=micros)
            return instant.astimezone(dt.timezone(dt.timedelta(seconds=offset))).isoformat()
        except OverflowError:
            return "error"
    raise ValueError(op)


def onedigit_case(case):
    # printf-style %.1f in Python is correctly rounded from the exact binary value.
    return "%.1f" % float.fromhex(case[0])


def unhex(text):
    return bytes.fromhex(text).decode("utf-8")


def export_cases(cases):
    """First line: the paths of the JSON and CSV files; then one generated point a line:
    [year, month, day, hour, minute, second, microsecond, offset in seconds, amount text,
    four counts], oldest first."""
    json_path, csv_path = cases[0]
    points = cases[1:]
    with open(json_path, "rb") as f:
        raw_json = f.read()
    with open(csv_path, "rb") as f:
        raw_csv = f.read()
    document = json.loads(raw_json.decode("utf-8"), object_pairs_hook=lambda pairs: pairs)
    rows = list(csv.reader(io.StringIO(raw_csv.decode("utf-8"), newline=""), strict=True))
    keys = ["timestamp", "amount_rub", "input_tokens", "output_tokens", "cache_read_tokens",
            "cache_write_tokens"]
    out = []
    problems = []
    if raw_csv.startswith(b"\xef\xbb\xbf"):
        problems.append("CSV starts with a byte-order mark")
    if raw_csv.replace(b"\r\n", b"").find(b"\n") != -1 or not raw_csv.endswith(b"\r\n"):
        problems.append("CSV rows do not all end with CRLF")
    if rows[:1] != [keys]:
        problems.append("CSV header %r" % rows[:1])
    if not isinstance(document, list) or len(document) != len(points):
        problems.append("JSON holds %d points, expected %d" % (len(document), len(points)))
    if len(rows) != len(points) + 1:
        problems.append("CSV holds %d rows, expected %d" % (len(rows), len(points) + 1))
    for i, p in enumerate(points):
        if problems:
            out.append("; ".join(problems))
            continue
        instant = when(p[:8])
        money = dec(p[8])
        counts = p[9:]
        pairs = document[i]
        found = []
        values = [v for _, v in pairs]
        if [k for k, _ in pairs] != keys:
            found.append("JSON keys %r" % [k for k, _ in pairs])
            values = [None] * 6
        else:
            if not isinstance(values[0], str) or utc_text(values[0], instant):
                found.append("JSON timestamp %r" % (values[0],))
            if not isinstance(values[1], str) or dec_text(dec(values[1])) != dec_text(money):
                found.append("JSON amount %r" % (values[1],))
            for v, c in zip(values[2:], counts):
                if type(v) is not int or v != c:
                    found.append("JSON count %r, expected %d" % (v, c))
        row = rows[i + 1]
        if len(row) != 6:
            found.append("CSV row %r" % row)
        else:
            if row[0] != values[0] or utc_text(row[0], instant):
                found.append("CSV timestamp %r" % row[0])
            if row[1] != values[1]:
                found.append("CSV amount %r, JSON %r" % (row[1], values[1]))
            if [int(c) for c in row[2:]] != counts or any(c != str(int(c)) for c in row[2:]):
                found.append("CSV counts %r" % row[2:])
        out.append("; ".join(found) if found else "ok")
    return out


def texts_cases(cases):
    """First line: the paths of a CSV file of rows [index, text, text] and of a
    JSON array of the texts; then one text a line, as hex of its UTF-8 bytes."""
    json_path, csv_path = cases[0]
    texts = [unhex(c[0]) for c in cases[1:]]
    with open(csv_path, "rb") as f:
        rows = list(csv.reader(io.StringIO(f.read().decode("utf-8"), newline=""), strict=True))
    with open(json_path, "rb") as f:
        array = json.loads(f.read().decode("utf-8"))
    out = []
    for i, text in enumerate(texts):
        found = []
        if i >= len(rows) or rows[i] != [str(i), text, text]:
            found.append("CSV row %r" % (rows[i] if i < len(rows) else None,))
        if i >= len(array) or array[i] != text:
            found.append("JSON %r" % (array[i] if i < len(array) else None,))
        out.append("; ".join(found) if found else "ok")
    if len(rows) != len(texts) or len(array) != len(texts):
        out[-1] = "%d CSV rows and %d JSON texts for %d texts" % (len(rows), len(array), len(texts))
    return out


SETTINGS = ["api_base_url", "identity_url", "refresh_interval", "router_id", "region"]
CREDENTIALS = ["service_user", "password", "project_id", "domain_id", "static_token"]


def config_cases(cases):
    """First line: the default settings; then per case the paths of a config.toml and a
    credentials.json, the five settings (texts as hex, the interval a number) and the five
    credentials (hex)."""
    defaults = cases[0]
    out = []
    for toml_path, json_path, *values in cases[1:]:
        settings = [v if isinstance(v, int) else unhex(v) for v in values[:5]]
        credentials = [unhex(v) for v in values[5:]]
        found = []
        try:
            with open(toml_path, "rb") as f:
                table = tomllib.load(f)
            expected = {k: v for k, v, d in zip(SETTINGS, settings, defaults) if v != d}
            if list(table.items()) != list(expected.items()):
                found.append("config.toml read as %r" % (table,))
        except tomllib.TOMLDecodeError as e:
            found.append("config.toml: %s" % e)
        try:
            with open(json_path, "rb") as f:
                pairs = json.loads(f.read().decode("utf-8"),
                                   object_pairs_hook=lambda p: p)
            if pairs != list(zip(CREDENTIALS, credentials)):
                found.append("credentials.json read as %r" % (pairs,))
        except ValueError as e:
            found.append("credentials.json: %s" % e)
        out.append("; ".join(found) if found else "ok")
    return out


# The four tables as the program documents them: column, type, NOT NULL, default, key.
TABLES = {
    "consumption_snapshots": [
        ("id", "INTEGER", 0, None, 1), ("created_at", "TEXT", 1, None, 0),
        ("period", "TEXT", 1, None, 0), ("amount_rub", "TEXT", 1, None, 0),
        ("input_tokens", "INTEGER", 1, "0", 0), ("output_tokens", "INTEGER", 1, "0", 0),
        ("cache_read_tokens", "INTEGER", 1, "0", 0), ("cache_write_tokens", "INTEGER", 1, "0", 0)],
    "metrics_snapshots": [
        ("id", "INTEGER", 0, None, 1), ("created_at", "TEXT", 1, None, 0),
        ("availability_pct", "REAL", 1, "100", 0), ("avg_ttft_ms", "REAL", 1, "0", 0),
        ("input_tokens", "INTEGER", 1, "0", 0), ("output_tokens", "INTEGER", 1, "0", 0),
        ("cache_read_tokens", "INTEGER", 1, "0", 0), ("cache_write_tokens", "INTEGER", 1, "0", 0)],
    "model_metrics": [
        ("id", "INTEGER", 0, None, 1), ("created_at", "TEXT", 1, None, 0),
        ("model_id", "TEXT", 1, None, 0), ("model_name", "TEXT", 1, "''", 0),
        ("availability_pct", "REAL", 1, "100", 0), ("avg_ttft_ms", "REAL", 1, "0", 0),
        ("input_tokens", "INTEGER", 1, "0", 0), ("output_tokens", "INTEGER", 1, "0", 0),
        ("cache_read_tokens", "INTEGER", 1, "0", 0), ("cache_write_tokens", "INTEGER", 1, "0", 0)],
    "history": [
        ("timestamp", "TEXT", 0, None, 1), ("amount_rub", "TEXT", 1, None, 0),
        ("input_tokens", "INTEGER", 1, "0", 0), ("output_tokens", "INTEGER", 1, "0", 0),
        ("cache_read_tokens", "INTEGER", 1, "0", 0), ("cache_write_tokens", "INTEGER", 1, "0", 0)],
}
COUNTS = ["input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens"]


def sqlite_query(cli, db, sql):
    import subprocess
    run = subprocess.run([cli, "-batch", "-bail", "-readonly", db, sql], capture_output=True,
                         check=True)
    return [line.split("|") for line in run.stdout.decode("utf-8").splitlines()]


def when(fields):
    y, mo, d, h, mi, s, us, offset = fields
    return dt.datetime(y, mo, d, h, mi, s, us, tzinfo=dt.timezone(dt.timedelta(seconds=offset)))


def utc_text(text, expected=None):
    """None when `text` is a UTC timestamp in the stored form (and the expected instant)."""
    try:
        value = dt.datetime.fromisoformat(text)
    except ValueError:
        return "not a timestamp: %r" % text
    if value.utcoffset() != dt.timedelta(0) or value.isoformat() != text:
        return "not the UTC form: %r" % text
    if expected is not None and value != expected:
        return "%r instead of %s" % (text, expected.isoformat())
    return None


def sqlite_cases(cases):
    """First line: the sqlite3 program and the database. Then what the program stored, in
    the order it stored it: ["C", period fields (8), amount, four counts],
    ["M", availability, ttft, four counts] (floats as hex), ["B", models...] where a model is
    [model_id hex, model_name hex, availability, ttft, four counts], ["H", timestamp fields,
    amount, four counts]. One answer for the layout, then one per stored row."""
    cli, db = cases[0]
    out = []
    found = []
    for table, columns in TABLES.items():
        rows = sqlite_query(cli, db, "SELECT name, type, \"notnull\", quote(dflt_value), pk "
                            "FROM pragma_table_info('%s')" % table)
        got = [(n, t, int(nn), None if dv == "NULL" else dv[1:-1].replace("''", "'"), int(pk))
               for n, t, nn, dv, pk in rows]
        if got != columns:
            found.append("%s columns %r" % (table, got))
    objects = sqlite_query(cli, db, "SELECT type, name FROM sqlite_master ORDER BY name")
    expected_objects = [["table", "consumption_snapshots"], ["table", "history"],
                        ["table", "metrics_snapshots"], ["table", "model_metrics"],
                        ["index", "sqlite_autoindex_history_1"], ["table", "sqlite_sequence"]]
    if sorted(objects) != sorted(expected_objects):
        found.append("objects %r" % objects)
    if sqlite_query(cli, db, "PRAGMA integrity_check") != [["ok"]]:
        found.append("integrity check fails")
    out.append("; ".join(found) if found else "ok")

    typed = ", ".join("typeof(%s), %s" % (c, c) for c in COUNTS)
    stored = {
        "C": sqlite_query(cli, db, "SELECT id, created_at, hex(period), typeof(period), "
                          "hex(amount_rub), typeof(amount_rub), %s FROM consumption_snapshots "
                          "ORDER BY id" % typed),
        "M": sqlite_query(cli, db, "SELECT id, created_at, typeof(availability_pct), "
                          "quote(availability_pct), typeof(avg_ttft_ms), quote(avg_ttft_ms), %s "
                          "FROM metrics_snapshots ORDER BY id" % typed),
        "B": sqlite_query(cli, db, "SELECT id, created_at, hex(model_id), typeof(model_id), "
                          "hex(model_name), typeof(model_name), typeof(availability_pct), "
                          "quote(availability_pct), typeof(avg_ttft_ms), quote(avg_ttft_ms), %s "
                          "FROM model_metrics ORDER BY id" % typed),
        "H": sqlite_query(cli, db, "SELECT hex(timestamp), typeof(timestamp), hex(amount_rub), "
                          "typeof(amount_rub), %s FROM history ORDER BY timestamp" % typed),
    }
    taken = {"C": 0, "M": 0, "B": 0}
    last_id = {"C": 0, "M": 0, "B": 0}

    def counts_problem(row, counts):
        got = [(row[k], int(row[k + 1])) for k in range(0, 8, 2)]
        if got != [("integer", c) for c in counts]:
            return "counts %r, expected %r" % (got, counts)
        return None

    def real_problem(kind, text, expected):
        # The CLI prints a REAL exactly at these magnitudes (quote() reads back to the bits).
        if kind != "real" or float(text) != float.fromhex(expected):
            return "REAL %s %r, expected %r" % (kind, text, float.fromhex(expected))
        return None

    history = {}
    for case in cases[1:]:
        tag = case[0]
        if tag == "H":
            # The row with the same instant is replaced: the last write stays.
            history[when(case[1:9])] = case[9:]
            continue
        rows = stored[tag]
        wanted = 1 if tag != "B" else len(case) - 1
        mine = rows[taken[tag]:taken[tag] + wanted]
        taken[tag] += wanted
        if len(mine) != wanted:
            out.append("%d rows missing from %s" % (wanted - len(mine), tag))
            continue
        problems = []
        for row in mine:
            if int(row[0]) <= last_id[tag]:
                problems.append("id %s not above %d" % (row[0], last_id[tag]))
            last_id[tag] = int(row[0])
            if (p := utc_text(row[1])):
                problems.append("created_at " + p)
        if tag == "B" and len({row[1] for row in mine}) != 1:
            problems.append("one batch, several created_at: %r" % {row[1] for row in mine})
        if tag == "C":
            row = mine[0]
            period = bytes.fromhex(row[2]).decode("utf-8")
            if row[3] != "text" or (p := utc_text(period, when(case[1:9]))):
                problems.append("period %s %s" % (row[3], p))
            amount = bytes.fromhex(row[4]).decode("utf-8")
            if row[5] != "text" or amount != dec_text(dec(case[9])):
                problems.append("amount %s %r, expected %s" % (row[5], amount, dec_text(dec(case[9]))))
            problems.append(counts_problem(row[6:], case[10:]))
        elif tag == "M":
            row = mine[0]
            problems.append(real_problem(row[2], row[3], case[1]))
            problems.append(real_problem(row[4], row[5], case[2]))
            problems.append(counts_problem(row[6:], case[3:]))
        else:
            for row, model in zip(mine, case[1:]):
                for k, name in ((2, "model_id"), (4, "model_name")):
                    text = bytes.fromhex(row[k]).decode("utf-8")
                    if row[k + 1] != "text" or text != unhex(model[k // 2 - 1]):
                        problems.append("%s %s %r, expected %r" % (name, row[k + 1], text,
                                                                   unhex(model[k // 2 - 1])))
                problems.append(real_problem(row[6], row[7], model[2]))
                problems.append(real_problem(row[8], row[9], model[3]))
                problems.append(counts_problem(row[10:], model[4:]))
        problems = [p for p in problems if p]
        out.append("; ".join(problems) if problems else "ok")

    for tag, rows in stored.items():
        if tag != "H" and len(rows) != taken[tag]:
            out.append("%d rows in %s, %d stored" % (len(rows), tag, taken[tag]))
    # History rows, ordered by their text: that is their order in time.
    rows = stored["H"]
    expected = sorted(history.items())
    if len(rows) != len(expected):
        out.append("%d history rows, expected %d" % (len(rows), len(expected)))
    for row, (instant, (amount, *counts)) in zip(rows, expected):
        problems = []
        stamp = bytes.fromhex(row[0]).decode("utf-8")
        if row[1] != "text" or (p := utc_text(stamp, instant)):
            problems.append("timestamp %s %s" % (row[1], p))
        text = bytes.fromhex(row[2]).decode("utf-8")
        if row[3] != "text" or text != dec_text(dec(amount)):
            problems.append("amount %s %r, expected %s" % (row[3], text, dec_text(dec(amount))))
        problems.append(counts_problem(row[4:], counts))
        problems = [p for p in problems if p]
        out.append("; ".join(problems) if problems else "ok")
    return out


def main():
    mode, input_path, output_path = sys.argv[1:]
    with open(input_path, encoding="utf-8") as f:
        cases = [json.loads(line) for line in f if line.strip()]
    per_case = {"decimal": decimal_case, "timestamp": timestamp_case,
                "onedigit": onedigit_case}
    whole = {"export": export_cases, "texts": texts_cases, "config": config_cases,
             "sqlite": sqlite_cases}
    if mode in per_case:
        results = []
        for case in cases:
            try:
                results.append(per_case[mode](case))
            except (ArithmeticError, ValueError) as e:
                # Shown beside our answer: the input Python could not take at all.
                results.append("oracle: %s %s" % (type(e).__name__, e))
    else:
        results = whole[mode](cases)
    with open(output_path, "w", encoding="utf-8") as f:
        for r in results:
            f.write(json.dumps(r, ensure_ascii=True) + "\n")


if __name__ == "__main__":
    main()
