import pytest

from greeter import greet


@pytest.mark.parametrize("name, expected", [
    ("Ann", "Hello, Ann!"),
    ("  Bob ", "Hello, Bob!"),
    ("", "Hello, world!"),
])
def test_greet(name: str, expected: str) -> None:
    assert greet(name) == expected


def test_punctuation() -> None:
    assert greet("Ann", ".") == "Hello, Ann."
