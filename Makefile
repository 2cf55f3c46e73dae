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
# same CPUs, wrk on others; ROUNDS=5 DURATION=8 SERVER_CPUS="0 0-3". The extension of
# the release build, as for bench-static.
.PHONY: bench-handler
bench-handler: $(PY)
	test -f $(BENCH_BUILD)/build.ninja || meson setup $(BENCH_BUILD) --buildtype=release --python.install-env=auto
	meson compile -C $(BENCH_BUILD) python/corvane/_native$$($(PY) -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX").removesuffix(".so"))')
	CORVANE_BUILD_DIR=$(CURDIR)/$(BENCH_BUILD) $(PY) bench/bench_handler.py \
	  --rounds $${ROUNDS:-5} --duration $${DURATION:-8} --server-cpus $${SERVER_CPUS:-0 0-3}

# --- fuzzing and sanitizers ---------------------------------------------------------
# make fuzz [FUZZ_SECONDS=N]  run each libFuzzer target for N seconds (clang-14 build in
#                             build-fuzz; new inputs go to build-fuzz/corpus/<target>)
# make fuzz-replay            run every target once over its committed corpus (CI)
# make test-sanitize          the core suites and pytest on an ASan+UBSan build (build-asan)
FUZZ_BUILD ?= build-fuzz
ASAN_BUILD ?= build-asan
FUZZ_SECONDS ?= 60
# JOBS=N caps the compile jobs of these builds (on a shared machine)
JOBS_ARG = $(if $(JOBS),-j $(JOBS))
FUZZ_TARGETS := fuzz_path_confine fuzz_request_target fuzz_header_block fuzz_request_parser \
	fuzz_engine_request fuzz_client_url fuzz_client_response fuzz_http_date
FUZZ_FLAGS := -max_len=4096 -timeout=25 -rss_limit_mb=3072
# clang 14 fails on coroutines under -fsanitize=function ("Cannot represent a
# difference across sections"); that one check is left out. Undefined behaviour aborts,
# so libFuzzer keeps the input.
FUZZ_SETUP := -Dfuzzing=true -Dtests=disabled -Db_sanitize=address,undefined -Db_lundef=false \
	'-Dcpp_args=-fsanitize=fuzzer-no-link -fno-sanitize=function -fno-sanitize-recover=undefined' \
	'-Dcpp_link_args=-fno-sanitize=function -fno-sanitize-recover=undefined'
SAN_ENV := UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The interpreter is not instrumented: the ASan runtime must come first, and libstdc++
# with it, or ASan finds no __cxa_throw to wrap and aborts at the first C++ throw.
SAN_PRELOAD = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so)

.PHONY: fuzz fuzz-build fuzz-replay test-sanitize sanitize-build

$(FUZZ_BUILD)/build.ninja:
	CXX=clang++-14 meson setup $(FUZZ_BUILD) $(FUZZ_SETUP)

fuzz-build: $(FUZZ_BUILD)/build.ninja
	meson compile -C $(FUZZ_BUILD) $(JOBS_ARG) $(addprefix fuzz/,$(FUZZ_TARGETS))

fuzz: fuzz-build
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  echo "== $$t ($(FUZZ_SECONDS) s)"; \
	  $(SAN_ENV) $(FUZZ_BUILD)/fuzz/$$t $(FUZZ_FLAGS) -max_total_time=$(FUZZ_SECONDS) \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/$$t- \
	    $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t; \
	done

fuzz-replay: fuzz-build
	@set -e; for t in $(FUZZ_TARGETS); do \
	  if out=$$($(SAN_ENV) $(FUZZ_BUILD)/fuzz/$$t $(FUZZ_FLAGS) -runs=0 fuzz/corpus/$$t 2>&1); then \
	    echo "$$t: $$(echo "$$out" | grep -E '^Done' || true)"; \
	  else \
	    echo "$$out" | tail -40; echo "$$t: replay failed"; exit 1; \
	  fi; \
	done

# -O1 and line tables only: the build is most of the run's time; reports keep lines.
$(ASAN_BUILD)/build.ninja:
	meson setup $(ASAN_BUILD) --python.install-env=auto -Db_sanitize=address,undefined \
	  -Db_lundef=false -Doptimization=1 -Ddebug=false '-Dcpp_args=-fno-omit-frame-pointer -g1'

sanitize-build: $(ASAN_BUILD)/build.ninja
	meson compile -C $(ASAN_BUILD) $(JOBS_ARG)

# CPython leaks by design, so leak checks are off for the interpreter only; the core
# suites keep them.
test-sanitize: sanitize-build $(PY)
	ASAN_OPTIONS=halt_on_error=1:abort_on_error=1 $(SAN_ENV) \
	  meson test -C $(ASAN_BUILD) --suite core --print-errorlogs --num-processes $$(nproc)
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 $(SAN_ENV) LD_PRELOAD="$(SAN_PRELOAD)" \
	  CORVANE_SANITIZED=1 CORVANE_BUILD_DIR=$(CURDIR)/$(ASAN_BUILD) PYTHONPATH=$(CURDIR)/$(ASAN_BUILD)/python \
	  $(PY) -m pytest $(PYTEST_ARGS) -p no:cacheprovider tests/python
