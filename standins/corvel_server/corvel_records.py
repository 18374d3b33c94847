"""Reads the record file a corvel test server writes (one JSON object a line)."""

import json
import time

__all__ = ["read_records", "wait_for"]


def read_records(path):
    """All complete records in the file at path; [] while it does not exist.

    A last line without its newline is still being written and is left out.
    """
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in text.split("\n")[:-1] if line.strip()]


def wait_for(path, predicate, timeout):
    """Polls the records every 0.05 s until predicate(records) is true.

    Returns the records that satisfied it; raises TimeoutError (carrying the
    records last seen, also as its .records) when timeout seconds pass first.
    """
    deadline = time.monotonic() + timeout
    while True:
        records = read_records(path)
        if predicate(records):
            return records
        if time.monotonic() >= deadline:
            error = TimeoutError(
                f"no matching records in {path} after {timeout} s; saw {records!r}")
            error.records = records
            raise error
        time.sleep(0.05)
