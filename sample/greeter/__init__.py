"""Greets people by name."""

__all__ = ["greet"]


def greet(name: str, punctuation: str = "!") -> str:
    """Return a greeting for `name`; a blank name greets the world."""
    name = name.strip() or "world"
    return f"Hello, {name}{punctuation}"
