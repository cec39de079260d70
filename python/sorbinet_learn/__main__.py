"""The command line: ``python3.14 -m sorbinet_learn --help``."""

import sys

from ._cli import main

if __name__ == "__main__":
    sys.exit(main())
