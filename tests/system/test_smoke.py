def test_true_and_false(run):
    assert run("true").status == 0
    assert run("false").status == 1
