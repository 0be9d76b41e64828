from korvi.venv import VirtualEnvironment

def build_sdist(venv: VirtualEnvironment) -> None:
    """Build a source distribution.

    Args:
        venv: VirtualEnvironment instance.
    """

def clean() -> None:
    """Remove build artifacts."""
