"""Synthetic applications for the Scorecards page: its code and its picture use them."""

import numpy as np
import pandas as pd


def applications(n: int = 10_000, seed: int = 7) -> tuple[pd.DataFrame, np.ndarray]:
    """Revolving utilisation (in %, -999 for "no revolving line"), months at the
    current address, and whether the applicant defaulted (1) within a year."""
    rng = np.random.default_rng(seed)
    utilisation = np.clip(rng.beta(1.2, 2.5, n) * 130, 0, None).round()
    months = rng.integers(0, 240, n).astype(float)
    risk = -2.6 + 0.022 * utilisation - 0.004 * months
    y = (rng.random(n) < 1 / (1 + np.exp(-risk))).astype(int)
    utilisation[rng.random(n) < 0.05] = -999
    return pd.DataFrame({"utilisation": utilisation, "months_at_address": months}), y
