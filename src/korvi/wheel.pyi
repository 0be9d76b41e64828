"""Docker-based manylinux wheel building for korvi."""

import subprocess as subprocess
import sys as sys
from pathlib import Path as Path

MANYLINUX_REGISTRY: str
BINFMT_IMAGE: str
TEST_GIT_EMAIL: str

def check_docker() -> bool:
    """Check if Docker is available."""

def get_python_interpreter(python_version: str) -> str:
    """Get the Python interpreter tag for manylinux."""

def get_manylinux_image(arch: str, libc: str) -> str:
    """Get the Docker image for the given architecture and libc."""

def build_manylinux_wheel(native: bool, arch: str, libc: str, python: str, setup: str | None) -> None:
    """Build a wheel in a manylinux or musllinux Docker container."""

def test_manylinux_wheel(
    wheel_path: Path | None, arch: str | None, libc: str | None, python: str | None, setup: str | None
) -> None:
    """Test a built wheel in a Docker container of the official Python image."""
