from ticker import tick


def test_tick():
    assert tick(1) == 2
