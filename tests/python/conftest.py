import numpy as np
import pytest
from hypothesis import HealthCheck, settings

# Property tests repeat exactly from run to run and machine to machine.
settings.register_profile(
    "sorbinet", derandomize=True, print_blob=True, deadline=None, database=None,
    max_examples=150, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("sorbinet")


@pytest.fixture
def worked_example():
    """Four finite values and one NaN; the labels split cleanly after 2."""
    X = np.array([[1.0], [2.0], [3.0], [4.0], [np.nan]], dtype=np.float32)
    return X, np.array([0], dtype=np.uint64), np.array([0, 0, 1, 1, 1], dtype=np.uint64)
