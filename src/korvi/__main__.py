"""Entry point for python -m korvi."""

import sys

from korvi.cli import main

if __name__ == "__main__":
    sys.exit(main())
