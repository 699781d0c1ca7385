import os
import sys

# Shared helpers (tests/support) and fakes (tests/fakes) import by name.
here = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(here, "support"))
sys.path.insert(0, os.path.join(here, "fakes"))
