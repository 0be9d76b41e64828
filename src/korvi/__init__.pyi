from importlib.metadata import PackageNotFoundError as PackageNotFoundError
from importlib.metadata import version as version

__version__: str
