from tallies import tally


def test_tally():
    assert tally("|||") == 3


def test_none():
    assert tally("") == 0


def test_other_marks():
    assert tally("|x|") == 2
