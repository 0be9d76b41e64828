"""Virtual environment management for korvi."""

import subprocess

SPINNER_FRAMES: list[str]

class VirtualEnvironment:
    """Manages a virtual environment."""

    @property
    def path(self) -> str: ...
    @property
    def python(self) -> str: ...
    @property
    def pip(self) -> str: ...
    def __init__(self, path: str) -> None: ...
    @property
    def exists(self) -> bool:
        """Check if virtual environment exists."""
    def _chronic(
        self, *args: str, env: dict[str, str] | None = None, check: bool = True
    ) -> subprocess.CompletedProcess[str]: ...
    def _spinner(
        self, action: str, *args: str, chronic: bool = False
    ) -> subprocess.CompletedProcess[str]: ...
    def ensure(self) -> None: ...
    def ensure_pip(self) -> None: ...
    def ensure_build_tools(self) -> None:
        """Ensure build and wheel are installed in the venv."""
    def ensure_test_tools(self) -> None:
        """Ensure pytest is installed in the venv."""
    def ensure_lint_tools(self, extras: list[str]) -> None:
        """Ensure linting tools are installed in the venv."""
    def install(self, *extras: str) -> None:
        """Install the package with optional extras.

        Args:
            extras: List of extra dependency groups to install.
        """
    def run(
        self,
        *args: str,
        env: dict[str, str] | None = None,
        chronic: bool = False,
        capture_output: bool = False,
    ) -> subprocess.CompletedProcess[str]:
        """Run a command in the virtual environment.

        Args:
            *args: Command and arguments to run.
            env: Additional environment variables.

        Returns:
            CompletedProcess instance.
        """

def get_venv() -> VirtualEnvironment: ...
