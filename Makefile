# make test   install what is missing, build, run every GoogleTest suite and pytest,
#             then check that the package installs and imports from a throwaway venv
# make build  configure (once) and build
# make serve  serve the current directory on 127.0.0.1:8000

SHELL := /bin/bash
BUILD ?= build
SYSPY := $(shell if [ -x /usr/bin/python3 ]; then echo /usr/bin/python3; else echo python3; fi)
VENV := .venv
PY := $(VENV)/bin/python
PYTEST_ARGS ?= -q

.PHONY: all deps build test test-core test-python test-install serve clean

all: build

deps:
	bash scripts/install-deps

$(PY):
	$(SYSPY) -m venv --system-site-packages $(VENV)

$(BUILD)/build.ninja:
	meson setup $(BUILD) --python.install-env=auto

build: $(BUILD)/build.ninja
	meson compile -C $(BUILD)

test: deps $(PY)
	$(MAKE) build
	$(MAKE) test-core
	$(MAKE) test-python
	$(MAKE) test-install

test-core: build
	meson test -C $(BUILD) --suite core --print-errorlogs --num-processes $$(nproc)

test-python: build $(PY)
	CORVANE_BUILD_DIR=$(CURDIR)/$(BUILD) PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PY) -m pytest $(PYTEST_ARGS) tests/python

test-install: $(PY)
	bash scripts/check-install $(SYSPY)
	bash scripts/check-other-pythons

serve: build $(PY)
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PY) examples/static_server.py --root . --port 8000

clean:
	rm -rf $(BUILD) $(VENV)

.PHONY: bench bench-static
bench: bench-static

bench-static: build
	CORVANE_BUILD_DIR=$(CURDIR)/$(BUILD) bash bench/bench_static.sh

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
