"""Counts ticks."""

__version__ = "2.4.1"


def tick(count: int) -> int:
    return count + 1
