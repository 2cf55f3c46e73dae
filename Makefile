# make deps    install the Debian packages the build and the tests need (root or sudo)
# make build   configure (once) and build everything into build/
# make test    deps, build, every GoogleTest suite, pytest, then the install check (pip
#              install into a venv of its own, imported from outside the checkout, and
#              builds for other CPython versions found here); every part runs even when
#              an earlier one fails, and the run ends red if any failed
# make serve   deps, venv, build the extension only, serve this checkout on 127.0.0.1:8000
#
# One test: make test-python PYTEST_ARGS='-k name', or
#           meson test -C build <suite> --print-errorlogs
#           build/tests/core/test_<suite> --gtest_filter='Suite.Name'

SHELL := /bin/bash
BUILD ?= build
SYSPY := $(shell if [ -x /usr/bin/python3 ]; then echo /usr/bin/python3; else echo python3; fi)
VENV := .venv
PY := $(VENV)/bin/python
PYTEST_ARGS ?= -q
PORT ?= 8000

.PHONY: all deps build build-extension test test-core test-python test-install serve clean

all: build

deps:
	@bash scripts/install-deps

$(PY): | deps
	$(SYSPY) -m venv --system-site-packages $(VENV)

$(BUILD)/build.ninja: | deps
	meson setup $(BUILD) --python.install-env=auto

build: $(BUILD)/build.ninja
	meson compile -C $(BUILD)

# Only the extension module and what it links (the target name carries the
# interpreter's suffix, as meson-python names it).
build-extension: $(BUILD)/build.ninja $(PY)
	meson compile -C $(BUILD) python/corvane/_native$$($(PY) -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX").removesuffix(".so"))')

test: deps $(PY)
	@$(MAKE) --no-print-directory build
	@failed=""; \
	$(MAKE) --no-print-directory test-core || failed="$$failed test-core"; \
	$(MAKE) --no-print-directory test-python || failed="$$failed test-python"; \
	$(MAKE) --no-print-directory test-install || failed="$$failed test-install"; \
	if [ -n "$$failed" ]; then echo "make test: FAILED:$$failed"; exit 1; fi; \
	echo "make test: all passed"

test-core: build
	bash scripts/test-core $(BUILD) --num-processes $$(nproc)

test-python: build $(PY)
	CORVANE_BUILD_DIR=$(CURDIR)/$(BUILD) PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PY) -m pytest $(PYTEST_ARGS) tests/python

test-install: $(PY)
	bash scripts/check-install $(SYSPY)
	bash scripts/check-other-pythons

serve: build-extension
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PY) examples/static_server.py --root . --port $(PORT) --listing

clean:
	rm -rf $(BUILD) build-install build-other $(VENV)

.PHONY: bench bench-static
bench: bench-static

# A release build of its own: what users get from pip install.
BENCH_BUILD ?= build-release
bench-static:
	test -f $(BENCH_BUILD)/build.ninja || meson setup $(BENCH_BUILD) --buildtype=release --python.install-env=auto
	meson compile -C $(BENCH_BUILD) bench/static_server
	CORVANE_BUILD_DIR=$(CURDIR)/$(BENCH_BUILD) bash bench/bench_static.sh $(BENCH_ARGS)

# New-connection client GETs against http.client and urllib.request (nginx-light serves).
.PHONY: bench-client
bench-client: build $(PY)
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PY) bench/bench_client.py

# Python handler: corvane Server against uvicorn (uvloop + httptools, 1 worker),
# same CPUs, wrk on others; ROUNDS=5 DURATION=8 SERVER_CPUS="0 0-3".
.PHONY: bench-handler
bench-handler: build $(PY)
	CORVANE_BUILD_DIR=$(CURDIR)/$(BUILD) $(PY) bench/bench_handler.py \
	  --rounds $${ROUNDS:-5} --duration $${DURATION:-8} --server-cpus $${SERVER_CPUS:-0 0-3}
