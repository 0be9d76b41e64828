name: {project_name}

on:
  push:
    branches: [main]
  pull_request:

jobs:
  check:
    runs-on: ubuntu-latest
    steps:
      - uses: actions/checkout@v4
      - uses: actions/setup-python@v5
        with:
          python-version: "3.11"
      - name: Install korvi
        run: python -m pip install korvi
      - name: Lint
        run: korvi lint
      - name: Test
        if: ${{{{ hashFiles('tests/**') != '' }}}}
        run: korvi test

  build:
    needs: check
    runs-on: ubuntu-latest
    steps:
      - uses: actions/checkout@v4
      - uses: actions/setup-python@v5
        with:
          python-version: "3.11"
      - name: Install korvi
        run: python -m pip install korvi
      - name: Build
        run: korvi build --sdist --wheel
      - uses: actions/upload-artifact@v4
        with:
          name: {project_name}
          path: dist/
