import os

from velmora_proc import VELMORA_BIN


def test_binary_is_built():
    assert os.access(VELMORA_BIN, os.X_OK)
