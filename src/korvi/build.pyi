"""Build management for korvi."""

import glob as glob
import shutil as shutil
import sys as sys
from pathlib import Path as Path

from korvi.venv import VirtualEnvironment as VirtualEnvironment

def build_sdist(venv: VirtualEnvironment) -> None:
    """Build a source distribution.

    Args:
        venv: VirtualEnvironment instance.
    """

def clean() -> None:
    """Remove build artifacts."""
