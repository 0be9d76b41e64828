"""Adds numbers, packaged by flit."""

__version__ = "1.0.3"


def add(a: int, b: int) -> int:
    return a + b
