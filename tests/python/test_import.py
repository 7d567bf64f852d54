import tarnwick_mesher


def test_module_imports():
    assert tarnwick_mesher.__doc__ == ""
