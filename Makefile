# Thin wrapper around CMake. `make` builds build/sweep (and its compressed
# manual page and changelog) and nothing else: it needs CMake and a C++20
# compiler, and so do `make install` and `make package`. `make test` builds
# and runs every test in the same folder (GoogleTest needed; see below for
# the sanitizer build it adds where clang is installed),
# `make bench` builds and runs the benchmark (BENCH_ARGS, e.g. "--pairs 9
# --case wide-r", is passed to it). Each configures the folder for what it
# builds, so a `make` after a `make test` builds the program alone again.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CONFIGURE = cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release

.PHONY: all build test bench clean

all: build

build:
	$(CONFIGURE) -DBUILD_TESTING=OFF -DSWEEP_BENCH=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)

test:
	$(CONFIGURE) -DBUILD_TESTING=ON -DSWEEP_BENCH=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)
	ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j $(JOBS)
	@why=$$($(SANITIZER_MISSING)); \
	if [ -n "$$why" ]; then \
	    echo "make test: the sanitizer build ($(ASAN_DIR)) was skipped: $$why"; \
	else \
	    $(MAKE) --no-print-directory asan-test; \
	fi

# --- Sanitizers and fuzzing --------------------------------------------------
# `make asan` builds the whole suite with $(CXX_SANITIZE) (clang) under ASan and
# UBSan in $(ASAN_DIR); `make test` runs it after the g++ suite. Where that
# compiler or its sanitizer runtime is missing, `make test` runs the g++ suite
# alone and says in its last line why the other was skipped: `make test
# CXX_SANITIZE=` shows that case on a machine that has clang (as does a PATH
# without clang++). `make
# check-sanitizer` fails, with the same reason, where the sanitizer build
# cannot be made (CI runs it, so that CI never skips that build).
# `make fuzz` runs each libFuzzer target for FUZZ_TIME seconds, starting from
# the seeds in fuzz/corpus/<target>/ (what it finds stays in
# $(FUZZ_DIR)/corpus/).
CXX_SANITIZE ?= clang++
ASAN_DIR ?= build-asan
FUZZ_DIR ?= build-fuzz
FUZZ_TIME ?= 20
FUZZ_TARGETS = arguments match

# Prints why the sanitizer build cannot be made here, or nothing when it can:
# a program built and linked under both sanitizers must run.
SANITIZER_MISSING = \
	if [ -z "$(CXX_SANITIZE)" ]; then \
	    echo "CXX_SANITIZE is empty"; \
	elif ! command -v "$(CXX_SANITIZE)" >/dev/null 2>&1; then \
	    echo "$(CXX_SANITIZE) is not installed (Debian package clang)"; \
	else \
	    probe=$$(mktemp -d) && \
	    echo "int main() { return 0; }" >"$$probe/probe.cpp" && \
	    if ! "$(CXX_SANITIZE)" -fsanitize=address,undefined -o "$$probe/probe" "$$probe/probe.cpp" \
	        >/dev/null 2>&1; then \
	        echo "$(CXX_SANITIZE) cannot link with -fsanitize=address,undefined (Debian package libclang-rt-dev)"; \
	    elif ! "$$probe/probe" >/dev/null 2>&1; then \
	        echo "a program built with -fsanitize=address,undefined does not run here"; \
	    fi; \
	    rm -rf "$$probe"; \
	fi

.PHONY: asan asan-test check-sanitizer fuzz

asan:
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(CXX_SANITIZE) \
	    -DSWEEP_SANITIZE=ON -DBUILD_TESTING=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)

asan-test: asan
	ctest --test-dir $(ASAN_DIR) --output-on-failure --no-tests=error -j $(JOBS)

check-sanitizer:
	@why=$$($(SANITIZER_MISSING)); \
	if [ -n "$$why" ]; then echo "the sanitizer build cannot be made here: $$why" >&2; exit 1; fi

fuzz:
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DSWEEP_FUZZ=ON \
	    -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	for t in $(FUZZ_TARGETS); do \
	    mkdir -p $(FUZZ_DIR)/corpus/$$t && \
	    $(FUZZ_DIR)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_TIME) -timeout=10 -max_len=12000 \
	        -artifact_prefix=$(FUZZ_DIR)/ $(FUZZ_DIR)/corpus/$$t fuzz/corpus/$$t || exit 1; \
	done
# --- end of sanitizers and fuzzing -------------------------------------------

bench:
	$(CONFIGURE) -DBUILD_TESTING=OFF -DSWEEP_BENCH=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)
	$(BUILD_DIR)/bench/sweep_bench $(BUILD_DIR)/sweep $(BENCH_ARGS)

# --- Installation and the Debian package -------------------------------------
# `make install` copies the binary to $(DESTDIR)$(PREFIX)/bin, the manual
# page to $(DESTDIR)$(PREFIX)/share/man/man1 and the completions for bash,
# zsh and fish to share/bash-completion/completions/sweep,
# share/zsh/site-functions/_sweep and share/fish/vendor_completions.d/sweep.fish
# below it; `make uninstall` removes those five files again (give it the same
# PREFIX and DESTDIR); `make package` builds the Debian package
# $(BUILD_DIR)/sweep_1.0_<arch>.deb.
PREFIX ?= /usr/local

.PHONY: install uninstall package

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

uninstall: build
	DESTDIR="$(DESTDIR)" cmake -D PREFIX="$(PREFIX)" -P $(BUILD_DIR)/uninstall.cmake

package: build
	cd $(BUILD_DIR) && cpack -G DEB
# --- end of installation and the Debian package ------------------------------

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR)
