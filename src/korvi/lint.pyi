"""Linting for korvi."""

from korvi.config import ProjectConfig as ProjectConfig
from korvi.venv import SPINNER_FRAMES as SPINNER_FRAMES
from korvi.venv import VirtualEnvironment as VirtualEnvironment

MODULE_PATH: str

def run_lint_async(venv: VirtualEnvironment, tool: str, *args: str) -> tuple[int, str, str]:
    """Run one linter to its end.

    Returns:
        The linter's exit status, standard output and standard error.
    """

def run_lint(venv: VirtualEnvironment, config: ProjectConfig, fix: bool = False) -> int:
    """Run linting tools concurrently.

    Args:
        venv: The virtual environment to install the tools into and run them from.
        config: The project's configuration.
        fix: Let ruff fix what it can.

    Returns:
        Exit code - number of tools that failed.
    """
