"""The test timeout factor for Python tests, read by the rule of
testing/timeout/factor.hpp: QOR_TEST_TIMEOUT_FACTOR when it is a whole number
from 1 to 1000 written without a sign, blank or leading zero, else 1 (docs/development.md, "Time bounds in tests").

    sys.path.insert(0, ROOT)   # the source tree's root
    from testing.timeout.factor import FACTOR
    sock.settimeout(20 * FACTOR)
"""
import os


def timeout_factor(text=None):
    """The factor that `text` (QOR_TEST_TIMEOUT_FACTOR when None) gives."""
    if text is None:
        text = os.environ.get("QOR_TEST_TIMEOUT_FACTOR", "")
    if not text.isascii() or not text.isdigit() or text.startswith("0"):
        return 1
    value = int(text)
    return value if 1 <= value <= 1000 else 1


FACTOR = timeout_factor()
