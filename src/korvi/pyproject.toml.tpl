[build-system]
requires = ["setuptools>=77"]
build-backend = "setuptools.build_meta"

[project]
name = "{name}"
version = "0.1.0"
description = "{description}"
classifiers = [
    "Development Status :: 1 - Planning",
    "Programming Language :: Python :: 3",
    "Programming Language :: Python :: 3.11",
]
requires-python = "{python_version}"
license = "{license_spdx}"
authors = [{{ name = "{author_name}", email = "{author_email}" }}]
dependencies = []

[project.optional-dependencies]
test = ["pytest"]

[tool.setuptools.packages.find]
include = ["{name}", "{name}.*"]

[tool.pytest.ini_options]
testpaths = ["tests"]

[tool.pyright]
exclude = [".venv", "build", "dist", "wheelhouse"]

[tool.ruff]
line-length = 100
exclude = [".venv", "build", "dist", "wheelhouse"]
